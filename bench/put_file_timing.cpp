// Times `dravin-admin put-file --all --yes --force` copying one file to
// loopback sshd hosts whose sshd runs in a view of its own (an empty tmpfs at
// /srv, so every copy is a file of its own host), beside plain `scp` runs to
// the same hosts one after another. Each put-file run starts cold: its SSH
// masters are its own. Prints each round and both medians in milliseconds.
//
//   put_file_timing HOSTS ROUNDS MEGABYTES
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/admin/admin_lab.h"
#include "support/subprocess.h"

using namespace rigkit;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class Fn>
double timed(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOSTS ROUNDS MEGABYTES\n", argv[0]);
    return 2;
  }
  const int hosts = std::atoi(argv[1]);
  const int rounds = std::atoi(argv[2]);
  const int megabytes = std::atoi(argv[3]);
  if (hosts < 1 || rounds < 1 || megabytes < 1) return 2;
  auto lab = e2e::admin::AdminLab::Create(hosts, rigkit::testing::PackageView{.tmpfs = {"/srv"}});
  if (!lab) {
    std::fprintf(stderr, "put_file_timing: %s\n", lab.error().What().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/rigkit-putfile-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string source = dir + "/payload";
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < megabytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  int failed = 0;
  std::vector<double> putFile, scp;
  for (int r = 0; r < rounds && failed == 0; ++r) {
    putFile.push_back(timed([&] {
      auto run = (*lab)->Admin({"put-file", "--all", "-s", source, "-t", "/srv/bench/payload", "--yes", "--force"});
      if (run.code != 0) {
        std::fprintf(stderr, "put_file_timing: put-file exit %d\n%s%s", run.code, run.out.c_str(), run.err.c_str());
        failed = 1;
      }
    }));
    scp.push_back(timed([&] {
      for (int h = 0; h < hosts && failed == 0; ++h) {
        auto run = rigkit::testing::RunProcess((*lab)->ScpPath(), {"-q", source, (*lab)->SimHost(h) + ":/srv/bench/payload"});
        if (run.code != 0) {
          std::fprintf(stderr, "put_file_timing: scp exit %d\n%s", run.code, run.err.c_str());
          failed = 1;
        }
      }
    }));
    std::printf("round %d: put-file %.0f ms, sequential scp %.0f ms\n", r + 1, putFile.back(), scp.back());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (failed != 0) return 1;
  std::printf("median put-file %.0f\n", median(putFile));
  std::printf("median scp %.0f\n", median(scp));
  return 0;
}
