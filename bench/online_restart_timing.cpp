// Times `dravin-admin restart-node --all --online --yes` on four loopback
// sshd hosts: a master, two child aggregators and eight leaves in two
// availability groups, three databases, the simulator's stop, start,
// recovery and promotion delays set to the given milliseconds. From the
// simulator's timed log it reports the wall time, the time some world delay
// was running (the delays on the critical path: overlapping delays count
// once), their difference, the plan's own overhead (that difference less one
// second per restart batch for the cluster start's first connect poll) and
// the number of dravinctl calls, and how long no call was running at all.
//
//   online_restart_timing STOP_MS START_MS RECOVERY_MS PROMOTION_MS
//
// With ONLINE_RESTART_TRACE set to a file name, every call and delay is
// also written there, one line each in start order, with its offset from
// the run's start, its length and the time since the previous call ended:
// where the plan's own time goes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/upgrade_steps/rig.h"

using namespace rigkit;
namespace sim = rigkit::testing::sim;

namespace {

// Restart batches of this cluster's online plan: each leaf group, the two
// child aggregators one at a time, the master.
constexpr int kBatches = 5;

int fail(const std::string& what) {
  std::fprintf(stderr, "online_restart_timing: %s\n", what.c_str());
  return 1;
}

// The length of the union of the intervals within [from, to].
int64_t covered(std::vector<std::pair<int64_t, int64_t>> spans, int64_t from, int64_t to) {
  std::sort(spans.begin(), spans.end());
  int64_t total = 0, end = from;
  for (auto [s, e] : spans) {
    s = std::max(s, end);
    e = std::min(e, to);
    if (e > s) {
      total += e - s;
      end = e;
    }
  }
  return total;
}

std::string msText(int64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(us) / 1000);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s STOP_MS START_MS RECOVERY_MS PROMOTION_MS\n", argv[0]);
    return 2;
  }
  const int64_t stopMs = std::atoll(argv[1]), startMs = std::atoll(argv[2]), recoveryMs = std::atoll(argv[3]),
                promotionMs = std::atoll(argv[4]);
  auto made = upgrade_steps::plans::Rig::Create(4);
  if (!made) return fail(made.error().What());
  upgrade_steps::plans::Rig& rig = **made;
  testing::DravinctlWorld& world = rig.World();

  std::vector<std::pair<std::string, testing::SimNode>> nodes = {
      {"host1", {.role = "Master", .port = 3306}},
      {"host2", {.role = "Aggregator", .port = 3306}},
      {"host3", {.role = "Aggregator", .port = 3306}},
  };
  // Each pair of leaves spans two hosts.
  for (int h = 1; h <= 4; ++h) {
    nodes.push_back({"host" + std::to_string(h), {.role = "Leaf", .port = 3310, .availabilityGroup = 1}});
  }
  for (int h = 1; h <= 4; ++h) {
    nodes.push_back({"host" + std::to_string(h % 4 + 1), {.role = "Leaf", .port = 3320, .availabilityGroup = 2}});
  }
  for (const auto& [host, node] : nodes) {
    if (auto id = world.AddNode(host, node); !id) return fail(id.error().What());
  }
  for (const char* db : {"db1", "db2", "db3"}) {
    if (auto st = world.AddDatabase(db, 8); !st) return fail(st.error().What());
  }
  auto st = world.Update([&](sim::World& w) -> Status {
    w.cluster.redundancy = 2;
    w.cluster.variables["attach_rebalance_delay_seconds"] = "120";
    w.cluster.variables["auto_attach"] = "ON";
    w.cluster.variables["leaf_failure_detection"] = "ON";
    w.restartRecoveryMs = recoveryMs;
    w.cluster.promotionMs = promotionMs;
    return Ok();
  });
  if (!st) return fail(st.error().What());
  for (auto [sub, ms] : {std::pair{"stop-node", stopMs}, std::pair{"start-node", startMs}}) {
    if (ms <= 0) continue;
    if (auto f = world.AddFault({.subcommand = sub, .delayMs = ms}); !f) return fail(f.error().What());
  }

  const auto t0 = std::chrono::system_clock::now();
  auto run = rig.RunProgram(std::string(RIGKIT_BINARY_DIR) + "/src/dravin-admin",
                            {"restart-node", "--all", "--online", "--yes"});
  const auto t1 = std::chrono::system_clock::now();
  if (run.code != 0) return fail("exit " + std::to_string(run.code) + "\n" + run.out + run.err);

  auto us = [](auto t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  auto calls = world.Calls();
  if (!calls) return fail(calls.error().What());
  auto w = world.Read();
  if (!w) return fail(w.error().What());
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const sim::Delay& d : w->delays) spans.emplace_back(d.startUs, d.endUs);
  const double wallMs = static_cast<double>(us(t1) - us(t0)) / 1000;
  const double delayMs = static_cast<double>(covered(spans, us(t0), us(t1))) / 1000;
  const double longestCallMs = [&] {
    int64_t longest = 0;
    for (const auto& c : *calls) longest = std::max(longest, c.endUs - c.startUs);
    return static_cast<double>(longest) / 1000;
  }();
  std::printf("wall time:                   %8.0f ms\n", wallMs);
  std::printf("delays on the critical path: %8.0f ms (%zu delays)\n", delayMs, w->delays.size());
  std::printf("difference:                  %8.0f ms\n", wallMs - delayMs);
  std::printf("plan overhead:               %8.0f ms (less %d s of first connect polls; goal: under 3000 ms)\n",
              wallMs - delayMs - 1000.0 * kBatches, kBatches);
  std::vector<std::pair<int64_t, int64_t>> callSpans;
  for (const auto& c : *calls) callSpans.emplace_back(c.startUs, c.endUs);
  const double idleMs = wallMs - static_cast<double>(covered(callSpans, us(t0), us(t1))) / 1000;
  std::printf("dravinctl calls:             %8zu (longest %.0f ms)\n", calls->size(), longestCallMs);
  std::printf("no dravinctl call running:   %8.0f ms\n", idleMs);
  if (const char* trace = std::getenv("ONLINE_RESTART_TRACE"); trace != nullptr && *trace != '\0') {
    std::ofstream out(trace);
    struct Line {
      int64_t startUs, endUs;
      std::string text;
    };
    std::vector<Line> lines;
    for (const auto& c : *calls) lines.push_back({c.startUs, c.endUs, c.host + " " + testing::SubcommandLine(c)});
    for (const sim::Delay& d : w->delays) lines.push_back({d.startUs, d.endUs, "DELAY " + d.kind + " " + d.subject});
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.startUs < b.startUs; });
    int64_t lastEnd = us(t0);
    for (const Line& l : lines) {
      const bool delay = l.text.starts_with("DELAY");
      out << msText(l.startUs - us(t0)) << " +" << msText(l.endUs - l.startUs) << " gap "
          << (delay ? std::string("-") : msText(l.startUs - lastEnd)) << "  " << l.text << "\n";
      if (!delay) lastEnd = std::max(lastEnd, l.endUs);
    }
    out << msText(us(t1) - us(t0)) << " end, gap " << msText(us(t1) - lastEnd) << "\n";
  }
  return 0;
}
