// Reading and writing a host-registry state file of many host blocks,
// through the state file's own versioned definition.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include "rigkit/config/state_manager.h"
#include "util/versioned_file.h"

namespace {

using rigkit::config::HostV1;
using rigkit::config::SSHCredentials;
using rigkit::config::StateFileV1;

const rigkit::util::VersionedFile& File() { return rigkit::config::StateFile(); }

StateFileV1 MakeState(int64_t n) {
  StateFileV1 st;
  st.Secure = "3q2+7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  for (int64_t i = 0; i < n; ++i) {
    HostV1 h;
    h.Hostname = fmt::format("db-{:05}.cluster.example.internal", i);
    h.SSH = SSHCredentials{"dravin", fmt::format("10.{}.{}.{}", i / 65536 % 256, i / 256 % 256, i % 256), 22,
                           "/home/dravin/.ssh/id_ed25519"};
    // Even indexes carry three more fields, so the text mixes short and long host blocks half and
    // half.
    if (i % 2 == 0) {
      h.TarInstallDir = "/opt/dravin";
      h.TarInstallState = "/opt/dravin/packages.hcl";
      h.DravinctlPath = "/opt/dravin/dravin-server-8.1.2/dravinctl";
    }
    st.Hosts.push_back(std::move(h));
  }
  return st;
}

// The text is marshalled once ahead of the loop, which leaves only Unmarshal in the measured time.
void BM_ReadStateFile(benchmark::State& state) {
  std::string text = *File().Marshal(MakeState(state.range(0)));
  for (auto _ : state) {
    auto rec = File().Unmarshal(text);
    if (!rec) state.SkipWithError(rec.error().What().c_str());
    benchmark::DoNotOptimize(rec);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The state is built ahead of the loop, and each pass marshals that same state, so the size kept
// from the last pass can stand for every pass in the byte count.
void BM_WriteStateFile(benchmark::State& state) {
  StateFileV1 st = MakeState(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = File().Marshal(st);
    if (!text) state.SkipWithError(text.error().What().c_str());
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The three sizes give the linear fit its points; it uses the host count passed to SetComplexityN.
BENCHMARK(BM_ReadStateFile)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_WriteStateFile)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
