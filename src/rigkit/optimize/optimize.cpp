/*
 * Works in two stages: dryOptimize turns the role map into a plan keyed by host ID, and
 * ExecutePlan later walks a host list and carries that plan out through dravinctl clients.
 * Planning already opens connections, because it counts the cores of each host that has leaves,
 * but it changes no setting. The command strings built here are text for the progress display and
 * the report; the calls themselves go through the client with the same arguments, so the text and
 * the call have to be kept in step.
 */
#include "rigkit/optimize/optimize.h"

#include <fmt/core.h>

#include <algorithm>

#include "rigkit/config/connection_manager/connection_manager.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/config/env.h"
#include "rigkit/system/connection/connection.h"
#include "util/cpu/cpu.h"

namespace rigkit::optimize {

namespace {

// Searches for the first pair of neighbours that differ: {4, 4, 8} stops at 4 and 8 and gives
// false. An empty vector or a single value has no such pair and gives true, so the caller tests
// for empty itself.
bool allEqual(const std::vector<int64_t>& v) {
  return std::adjacent_find(v.begin(), v.end(), std::not_equal_to<>()) == v.end();
}

}  // namespace

Result<Plan> dryOptimize(const Context& ctx, config::Env& env, const cluster::RoleMap& roles,
                         const dravinctl::client::OptimizeArgs& args) {
  // One copy of the arguments, owned jointly by the entries, so the plan stays valid after the
  // caller's args are gone.
  auto shared = std::make_shared<const dravinctl::client::OptimizeArgs>(args);
  Plan plan;
  std::vector<int64_t> leafCounts, coreCounts;
  if (auto leaves = roles.find(dravin::role::Role::Leaf); leaves != roles.end()) {
    for (const auto& [host, ids] : leaves->second) {
      if (ids.empty()) continue;
      // Leaf hosts are entered before master hosts: this assigns a whole entry and would wipe a
      // partition count already set on a host that has both roles.
      plan[host->ID()] = HostOptimization{.OptimizeArgs = shared, .DefaultPartitionsPerLeaf = nullptr};
      leafCounts.push_back(static_cast<int64_t>(ids.size()));
      auto conn = env.ConnectionManager->Connection(host);
      if (!conn) return Fail(conn.error());
      auto cores = util::cpu::CountCores(ctx, (*conn)->Commander());
      if (!cores) return Fail(cores.error());
      coreCounts.push_back(*cores);
    }
  }
  auto count = computeDefaultPartitionsPerLeaf(leafCounts, coreCounts);
  // Without a common count the plan is still good; it just holds optimize calls alone.
  if (!count) return plan;
  auto sharedCount = std::make_shared<const int64_t>(*count);
  if (auto masters = roles.find(dravin::role::Role::Master); masters != roles.end()) {
    for (const auto& [host, ids] : masters->second) {
      if (ids.empty()) continue;
      // On a host that also has leaves this adds to the existing entry; otherwise operator[] makes
      // a new one whose null OptimizeArgs means no optimize call.
      plan[host->ID()].DefaultPartitionsPerLeaf = sharedCount;
    }
  }
  return plan;
}

std::optional<int64_t> computeDefaultPartitionsPerLeaf(const std::vector<int64_t>& leafCounts,
                                                       const std::vector<int64_t>& coreCounts) {
  if (leafCounts.empty() || coreCounts.empty() || !allEqual(leafCounts) || !allEqual(coreCounts)) return std::nullopt;
  if (leafCounts.front() <= 0) return std::nullopt;
  // Integer division rounds down: 16 cores over 4 leaves give 4, 10 over 4 give 2, and 2 over 4
  // would give 0 but is raised to 1.
  return std::max<int64_t>(1, coreCounts.front() / leafCounts.front());
}

std::string makeOptimizeCommandString(const dravinctl::client::OptimizeArgs& args) {
  std::string s = "dravinctl optimize";
  if (args.NoNuma) s += " --no-numa";
  if (args.MemoryPercentage) s += fmt::format(" --memory-percentage {}", *args.MemoryPercentage);
  return s;
}

std::string partitionsCommandString(int64_t count) {
  return fmt::format("dravinctl update-config --set-global --key default_partitions_per_leaf --value {}", count);
}

Status ExecutePlan(const Context& ctx, config::Env& env, const Plan& plan, const system::HostList& hosts,
                   const CallReport& report) {
  auto& io = *env.Io;
  for (const auto& host : hosts) {
    auto it = plan.find(host->ID());
    if (it == plan.end()) continue;
    const HostOptimization& entry = it->second;
    // The two halves of an entry are independent; a host with both runs optimize first and then
    // sets the partition count, even if optimize failed.
    if (entry.OptimizeArgs) {
      const std::string call = makeOptimizeCommandString(*entry.OptimizeArgs);
      (void)io.Spin(fmt::format("Running '{}' on host {}", call, host->Hostname()));
      auto conn = env.ConnectionManager->Connection(host);
      if (!conn) {
        report(call, host, Fail(conn.error()));
      } else {
        auto client = host_connector::ClientForConnection(ctx, env.Io, host, *conn, env.ConnectionManager->DravinctlPaths());
        if (!client) return Fail(client.error());
        report(call, host, client->Optimize(ctx, *entry.OptimizeArgs));
      }
    }
    if (entry.DefaultPartitionsPerLeaf) {
      const int64_t count = *entry.DefaultPartitionsPerLeaf;
      const std::string call = partitionsCommandString(count);
      (void)io.Spin(fmt::format("Running '{}' on host {}", call, host->Hostname()));
      auto conn = env.ConnectionManager->Connection(host);
      if (!conn) return Fail(conn.error());
      auto client = host_connector::ClientForConnection(ctx, env.Io, host, *conn, env.ConnectionManager->DravinctlPaths());
      if (!client) return Fail(client.error());
      report(call, host,
             client->UpdateConfig(ctx, {.Key = "default_partitions_per_leaf", .Value = fmt::format("{}", count),
                                        .Global = true}));
    }
  }
  return Ok();
}

}  // namespace rigkit::optimize
