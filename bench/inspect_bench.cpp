// Inspecting server package files of each format at 1 MB and at 200 MB of
// payload: the readers stop at the header, control member or first
// directory entry, so time and memory should not grow with the payload.
// Each benchmark also reports the peak resident size of a process that
// inspects the file once.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include <benchmark/benchmark.h>

#include "rigkit/system/pkg/pkg.h"
#include "support/server_packages.h"
#include "util/file_system.h"

namespace {

namespace fs = std::filesystem;
using rigkit::testing::ServerPackage;

const fs::path& dir() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("rigkit-inspect-bench-" + std::to_string(getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// Incompressible payload, so that the file really is that large.
std::string payload(size_t bytes) {
  std::string s(bytes, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

const std::string& package(int format, int64_t mb) {
  static std::map<std::pair<int, int64_t>, std::string> built;
  auto& path = built[{format, mb}];
  if (!path.empty()) return path;
  std::string name = format == 2 ? "dravin-server-7.0." + std::to_string(mb) : "dravin-server7.0." + std::to_string(mb);
  ServerPackage pkg{.name = name, .version = "7.0." + std::to_string(mb)};
  pkg.files = {{"dravinctl", "#!/bin/sh\n"}, {"payload.bin", payload(static_cast<size_t>(mb) << 20)}};
  pkg.compression = "none";
  auto made = format == 0   ? rigkit::testing::BuildDeb(dir().string(), pkg)
              : format == 1 ? rigkit::testing::BuildRpm(dir().string(), pkg)
                            : rigkit::testing::BuildTarGz(dir().string(), pkg);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().What().c_str());
    std::exit(1);
  }
  path = *made;
  return path;
}

void BM_Inspect(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const std::string& path = package(format, state.range(1));
  rigkit::util::OsFileSystem fs;
  for (auto _ : state) {
    auto md = rigkit::system::pkg::Inspect(fs, path);
    if (!md) state.SkipWithError(md.error().What().c_str());
    benchmark::DoNotOptimize(md);
  }
  // The peak resident size of a process that only inspects the file: a
  // child forked once the payloads built above are freed again.
  pid_t child = fork();
  if (child == 0) {
    auto md = rigkit::system::pkg::Inspect(fs, path);
    _exit(md ? 0 : 1);
  }
  int status = 0;
  rusage ru{};
  wait4(child, &status, 0, &ru);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  state.counters["inspect_peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024;
  state.SetLabel(format == 0 ? "deb" : format == 1 ? "rpm" : "tar.gz");
}

BENCHMARK(BM_Inspect)
    ->ArgsProduct({{0, 1, 2}, {1, 200}})
    ->ArgNames({"format", "MB"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
