// Reading and writing a host-registry-shaped document of many host blocks,
// through the versioned envelope as the suite does it.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include "util/hcl/hcl.h"
#include "util/versioned_file.h"

namespace {

using rigkit::Status;
using rigkit::util::HclRecord;
using rigkit::util::Version;
using rigkit::util::hcl::Omit;

struct Ssh {
  std::string User, Host;
  int64_t Port = 0;
  std::string PrivateKey;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("user", r.User);
    m.Attr("host", r.Host);
    m.Attr("port", r.Port);
    m.Attr("privateKey", r.PrivateKey);
  }
};

struct Host {
  std::string Hostname;
  bool Localhost = false;
  std::optional<Ssh> SSH;
  std::string DravinctlPath, DravinctlConfigPath, TarInstallDir, TarInstallState;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("hostname", r.Hostname);
    m.Attr("localhost", r.Localhost);
    m.Block("ssh", r.SSH);
    m.Attr("dravinctlPath", r.DravinctlPath, Omit::kIfEmpty);
    m.Attr("dravinctlConfigPath", r.DravinctlConfigPath, Omit::kIfEmpty);
    m.Attr("tarInstallDir", r.TarInstallDir, Omit::kIfEmpty);
    m.Attr("tarInstallState", r.TarInstallState, Omit::kIfEmpty);
  }
};

struct StateFile : HclRecord<StateFile> {
  std::vector<Host> Hosts;
  std::string Secure;
  int VersionNumber() const override { return 1; }
  Status MigrateFrom(const Version&) override { return rigkit::Ok(); }
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Blocks("host", r.Hosts);
    m.Attr("secure", r.Secure);
  }
};

const rigkit::util::VersionedFile& File() {
  static const auto f = rigkit::util::DefineVersionedFile({[] { return std::make_unique<StateFile>(); }});
  return f;
}

StateFile MakeState(int64_t n) {
  StateFile st;
  st.Secure = "3q2+7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  for (int64_t i = 0; i < n; ++i) {
    Host h;
    h.Hostname = fmt::format("db-{:05}.cluster.example.internal", i);
    h.SSH = Ssh{"dravin", fmt::format("10.{}.{}.{}", i / 65536 % 256, i / 256 % 256, i % 256), 22,
                "/home/dravin/.ssh/id_ed25519"};
    if (i % 2 == 0) {
      h.TarInstallDir = "/opt/dravin";
      h.TarInstallState = "/opt/dravin/packages.hcl";
      h.DravinctlPath = "/opt/dravin/dravin-server-8.1.2/dravinctl";
    }
    st.Hosts.push_back(std::move(h));
  }
  return st;
}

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

void BM_WriteStateFile(benchmark::State& state) {
  StateFile st = MakeState(state.range(0));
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

BENCHMARK(BM_ReadStateFile)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_WriteStateFile)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
