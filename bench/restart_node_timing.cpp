// Times `dravin-admin restart-node --all --yes` on a simulated cluster of
// loopback sshd hosts: two leaves on every host, plus a master and a child
// aggregator on the first, the simulator answering without delays. Prints
// each round and the median in milliseconds.
//
//   restart_node_timing HOSTS ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/admin/admin_lab.h"

using namespace rigkit;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOSTS ROUNDS\n", argv[0]);
    return 2;
  }
  const int hosts = std::atoi(argv[1]);
  const int rounds = std::atoi(argv[2]);
  if (hosts < 1 || rounds < 1) return 2;
  auto lab = e2e::admin::AdminLab::Create(hosts);
  if (!lab) {
    std::fprintf(stderr, "restart_node_timing: %s\n", lab.error().What().c_str());
    return 1;
  }
  std::vector<e2e::admin::NodeSpec> nodes{{.host = 0, .role = "Master", .port = 3306},
                                          {.host = 0, .role = "Aggregator", .port = 3307}};
  for (int h = 0; h < hosts; ++h) {
    const int64_t base = h == 0 ? 3308 : 3306;
    nodes.push_back({.host = static_cast<size_t>(h), .role = "Leaf", .port = base, .group = 1});
    nodes.push_back({.host = static_cast<size_t>(h), .role = "Leaf", .port = base + 1, .group = 2});
  }
  if (auto ids = (*lab)->Reset(nodes); !ids) {
    std::fprintf(stderr, "restart_node_timing: %s\n", ids.error().What().c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto run = (*lab)->Admin({"restart-node", "--all", "--yes"});
    const auto end = std::chrono::steady_clock::now();
    if (run.code != 0) {
      std::fprintf(stderr, "restart_node_timing: exit %d\n%s%s", run.code, run.out.c_str(), run.err.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    std::printf("round %d: %.0f ms\n", r + 1, ms.back());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms.size() % 2 == 1 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("median %.0f ms\n", median);
  return 0;
}
