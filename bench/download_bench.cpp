// Downloads a 1 MB and a 200 MB package from the local HTTPS stand-in of
// the release service, checksum checked while it streams. Reports the time
// and the peak resident size of a process that does one download, against
// the same process idle: the goal is that the download adds less than
// 16 MB whatever the package size.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "io/manager.h"
#include "io/streams.h"
#include "release_service.h"
#include "rigkit/ostrel/ostrel.h"
#include "support/ssh_hosts.h"
#include "support/test_certs.h"
#include "util/file_system.h"

namespace {

namespace fs = std::filesystem;
using rigkit::testing::ReleaseService;

struct Setup {
  std::unique_ptr<ReleaseService> service;
  fs::path dir;
};

Setup& setup() {
  static Setup s = [] {
    Setup out;
    auto certs = rigkit::testing::EnsureTestCerts();
    auto svc = ReleaseService::Start();
    if (!certs || !svc) {
      std::fprintf(stderr, "release service stand-in: %s\n",
                   (!certs ? certs.error() : svc.error()).What().c_str());
      std::exit(1);
    }
    out.service = std::move(*svc);
    out.dir = fs::temp_directory_path() / ("rigkit-download-bench-" + std::to_string(getpid()));
    fs::create_directories(out.dir / "dl");
    setenv("DRAVIN_RELEASE_URL", out.service->BaseURL().c_str(), 1);
    setenv("SSL_CERT_FILE", certs->ca.c_str(), 1);
    setenv("TMPDIR", (out.dir / "dl").c_str(), 1);
    return out;
  }();
  return s;
}

// A package of `mb` MB of random bytes, served as release "bench:<mb>".
void serve(int64_t mb) {
  Setup& s = setup();
  fs::path file = s.dir / (std::to_string(mb) + ".deb");
  if (!fs::exists(file)) {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> chunk(1 << 16);
    for (int64_t written = 0; written < (mb << 20); written += static_cast<int64_t>(chunk.size() * 8)) {
      for (auto& v : chunk) v = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
    }
  }
  auto sum = rigkit::testing::RunLocal("/usr/bin/sha256sum", {file.string()});
  s.service->SetFile("p/" + std::to_string(mb) + ".deb", file.string());
  s.service->SetIndex("bench", std::to_string(mb),
                      R"({"version":"7.0.15","commit":"c","packages":{"dravin-server-deb":{"Path":"p/)" +
                          std::to_string(mb) + R"(.deb","Sha256Sum":")" + sum->substr(0, 64) + R"("}}})");
}

// Peak resident size (MB) of a forked child that runs `fn` once.
template <class F>
double childPeakMB(F fn) {
  pid_t child = fork();
  if (child == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  rusage ru{};
  wait4(child, &status, 0, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024;
}

void BM_Download(benchmark::State& state) {
  const int64_t mb = state.range(0);
  serve(mb);
  auto io = rigkit::io::NewManager(std::make_shared<rigkit::io::StringReader>(""),
                                   std::make_shared<rigkit::io::BufferWriter>(),
                                   std::make_shared<rigkit::io::BufferWriter>());
  rigkit::util::OsFileSystem fs;
  const std::string release = "bench:" + std::to_string(mb);
  auto download = [&] {
    auto got = rigkit::ostrel::DownloadServer(rigkit::Context::Background(), *io, fs, release,
                                              rigkit::system::pkg::Dpkg(), rigkit::util::DefaultDownloader);
    if (got) got->Cleanup();
    return got.has_value();
  };
  for (auto _ : state) {
    if (!download()) state.SkipWithError("download failed");
  }
  state.counters["idle_peak_rss_MB"] = childPeakMB([] { return true; });
  state.counters["download_peak_rss_MB"] = childPeakMB(download);
}

BENCHMARK(BM_Download)->Arg(1)->Arg(200)->ArgName("MB")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
