#include "rigkit/cluster/cluster_ops.h"

#include <chrono>
#include <functional>
#include <set>

#include <fmt/core.h>

#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "io/api.h"
#include "rigkit/cluster/semantic_version.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/parallel.h"

namespace rigkit::cluster {

namespace {

using dravin::role::Role;

constexpr std::string_view kVersionKey = "rigkit_version";
const SemanticVersion kStampThreshold{7, 0, 6, ""};

// One host's unit report; `err` is empty on success.
struct startNodeResult {
  std::string hostname;
  std::optional<Error> err;
};

// Done once every given node satisfies the predicate, as seen on its host.
using Poller = std::function<Result<bool>(const Context&)>;

// Words of the progress lines.
std::string roleLabel(Role r) { return r == Role::Unknown ? "" : r.String() + " "; }
std::string roleWord(Role r) { return r == Role::Master ? "node" : "nodes"; }
std::string countWord(size_t ids) { return ids == 1 ? "node" : "nodes"; }
std::string hostsWord(int n) { return n == 1 ? "host" : "hosts"; }

// The hosts of a role that carry nodes; a host without IDs has nothing to
// start, and running start-node for it would act on no node at all.
HostNodes hostsOf(const RoleMap& roleMap, Role role, size_t& ids) {
  HostNodes out;
  ids = 0;
  auto it = roleMap.find(role);
  if (it == roleMap.end()) return out;
  for (const auto& [host, list] : it->second) {
    if (!host || list.empty()) continue;
    out.emplace(host, list);
    ids += list.size();
  }
  return out;
}

Result<dravinctl::client::Client> hostClient(const Context& ctx, const std::shared_ptr<io::API>& io,
                                             config::connection_manager::ConnectionManager& cm,
                                             const system::HostPtr& host) {
  auto conn = cm.Connection(host);
  if (!conn) return Fail(conn.error());
  return host_connector::ClientForConnection(ctx, io, host, *conn, cm.DravinctlPaths());
}

// One error naming every failed host in the order the reports came; it
// keeps the identity of the last failure, so callers comparing against a
// known error still recognise it.
Error joinHostFailures(const std::vector<startNodeResult>& failed, std::string_view verb) {
  std::string context;
  for (size_t i = 0; i < failed.size(); ++i) {
    if (i > 0) context += "\n";
    context += fmt::format("failed to {} nodes on host {}", verb, failed[i].hostname);
    if (i + 1 < failed.size()) context += ": " + failed[i].err->What();
  }
  return Wrap(*failed.back().err, context);
}

using UnitBody = std::function<Status(const Context&, const dravinctl::client::Client&, const std::vector<std::string>&)>;

// Runs `body` on every host of the role in parallel and hands the reports,
// as they arrive, to `print`. Hosts whose unit never ran (the context ended
// first) are reported as failed with the context's error.
std::vector<startNodeResult> runRole(const Context& ctx, const std::shared_ptr<io::API>& io,
                                     config::connection_manager::ConnectionManager& cm, const HostNodes& hosts,
                                     int parallelism, const UnitBody& body,
                                     const std::function<void(const startNodeResult&, int n)>& print) {
  util::Channel<startNodeResult> reports;
  std::vector<util::ParallelWorkUnit> units;
  for (const auto& [host, ids] : hosts) {
    units.push_back([&, host, ids, reports](const Context& uctx) {
      startNodeResult r{host->Hostname(), std::nullopt};
      auto client = hostClient(uctx, io, cm, host);
      if (!client) {
        r.err = client.error();
      } else if (auto st = body(uctx, *client, ids); !st) {
        r.err = st.error();
      }
      reports.Send(std::move(r));
    });
  }
  std::vector<startNodeResult> failed;
  std::set<std::string> reported;
  int n = 0;
  {
    auto done = util::ParallelExecuteWithCancel(ctx, parallelism, std::move(units));
    while (auto r = reports.Receive(done.Token())) {
      print(*r, ++n);
      reported.insert(r->hostname);
      if (r->err) failed.push_back(std::move(*r));
    }
  }
  for (const auto& [host, ids] : hosts) {
    if (reported.contains(host->Hostname())) continue;
    startNodeResult r{host->Hostname(), ctx.Err() ? Error("the operation was stopped before it reached this host")
                                                  : ctx.Err().error()};
    print(r, ++n);
    failed.push_back(std::move(r));
  }
  return failed;
}

Status waitForNodesPredicate(const Context& ctx, config::connection_manager::ConnectionManager& cm,
                             const HostNodes& nodes, int parallelism,
                             const std::function<bool(const dravinctl::outputv1::Node&)>& pred) {
  std::vector<Poller> pollers;
  for (const auto& [host, ids] : nodes) {
    auto client = hostClient(ctx, nullptr, cm, host);
    if (!client) return Fail(client.error());
    std::set<std::string> want(ids.begin(), ids.end());
    std::string hostname = host->Hostname();
    pollers.push_back([client = *client, want, hostname, pred](const Context& pctx) -> Result<bool> {
      auto records = client.ListNodes(pctx);
      if (!records) return Fail(records.error());
      std::set<std::string> seen;
      bool done = true;
      // A node may be named by a prefix of its ID, as dravinctl's own
      // start-node and stop-node take it.
      for (const auto& rec : *records) {
        for (const auto& id : want) {
          if (rec.DravinID != id && (id.empty() || !rec.DravinID.starts_with(id))) continue;
          seen.insert(id);
          if (!pred(rec)) done = false;
        }
      }
      // A node its host stopped listing will never come up; waiting on
      // would report it as connected or hang.
      for (const auto& id : want) {
        if (!seen.contains(id)) return Fail(Errorf("node {} is no longer listed on host {}", id, hostname));
      }
      return done;
    });
  }
  std::vector<bool> finished(pollers.size(), false);
  for (bool first = true;; first = false) {
    // The first poll goes out at once: nodes that came up while they were
    // started need no second's pause. The pause follows the context's
    // clock, as every wait's does.
    if (!first && !ctx.Time().SleepFor(ctx, std::chrono::seconds(1))) return ctx.Err();
    if (!ctx.Err()) return ctx.Err();
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < pollers.size(); ++i) {
      if (!finished[i]) waiting.push_back(i);
    }
    // The hosts of one poll are asked at once; the first failing host in
    // map order ends the wait, as if they had been asked in turn.
    Status failed = Ok();
    bool all = true;
    util::ParallelInOrder<Result<bool>>(
        ctx, waiting.size(), parallelism,
        [&](const Context& pctx, std::size_t k) { return pollers[waiting[k]](pctx); },
        [&](std::size_t k, Result<bool> done) {
          if (!failed) return;
          if (!done) {
            failed = Fail(done.error());
          } else if (*done) {
            finished[waiting[k]] = true;
          } else {
            all = false;
          }
        },
        [&](std::size_t) -> Result<bool> { return Fail(Error("poll not run")); });
    if (!ctx.Err()) return ctx.Err();
    if (!failed) return failed;
    if (all) return Ok();
  }
}

}  // namespace

Status WriteRigkitVersionToCnf(const Context& ctx, const dravinctl::client::Client& client,
                               const std::vector<std::string>& dravinIDs, const std::string& suiteVersion,
                               bool forUpgrade) {
  auto version = client.Version(ctx);
  if (!version) return Fail(version.error());
  auto parsed = SemanticVersion::Parse(version->Version);
  if (!parsed) return Fail(Errorf("Could not parse Dravin version: {}", parsed.error().What()));
  dravinctl::client::UpdateConfigArgs args;
  args.DravinIDs = dravinIDs;
  args.Key = std::string(kVersionKey);
  if (*parsed < kStampThreshold) {
    args.Reset = true;
  } else if (forUpgrade) {
    args.Value = suiteVersion;
  } else {
    return Ok();
  }
  return client.UpdateConfig(ctx, args);
}

Status WaitForNodesConnectable(const Context& ctx, config::connection_manager::ConnectionManager& cm,
                               const HostNodes& nodes, int parallelism) {
  return waitForNodesPredicate(ctx, cm, nodes, parallelism,
                               [](const dravinctl::outputv1::Node& n) { return n.IsConnectable; });
}

Status StartCluster(const Context& ctx, const std::shared_ptr<io::API>& io,
                    config::connection_manager::ConnectionManager& cm, const RoleMap& roleMap, int parallelism,
                    bool disableAutoRestart, const std::string& suiteVersion, bool forUpgrade) {
  for (Role role : {Role::Leaf, Role::Aggregator, Role::Master, Role::Unknown}) {
    size_t ids = 0;
    HostNodes hosts = hostsOf(roleMap, role, ids);
    if (ids == 0) continue;
    const std::string label = roleLabel(role), count = countWord(ids), word = roleWord(role);
    (void)io->Spin(fmt::format("Starting {}{}", label, count));
    const int total = static_cast<int>(hosts.size());
    int started = 0;
    auto failed = runRole(
        ctx, io, cm, hosts, parallelism,
        [&](const Context& uctx, const dravinctl::client::Client& client, const std::vector<std::string>& list) -> Status {
          if (auto st = WriteRigkitVersionToCnf(uctx, client, list, suiteVersion, forUpgrade); !st) return st;
          dravinctl::client::StartNodeArgs args;
          args.DravinIDs = list;
          args.DisableAutoRestart = disableAutoRestart;
          return client.StartNode(uctx, args);
        },
        [&](const startNodeResult& r, int n) {
          if (r.err) {
            (void)io->Fail(fmt::format("Failed to start {}node on {} ({}/{})", label, r.hostname, n, total));
          } else {
            ++started;
            (void)io->Succeed(fmt::format("Started {}{} on {} ({}/{})", label, word, r.hostname, n, total));
          }
        });
    if (started > 0) {
      (void)io->Succeed(fmt::format("Successfully started {}{} on {} {}", label, word, started, hostsWord(started)));
    }
    if (!failed.empty()) return Fail(joinHostFailures(failed, "start"));
    (void)io->Spin(fmt::format("Waiting for {}{} to accept connections", label, count));
    if (auto st = WaitForNodesConnectable(ctx, cm, hosts, parallelism); !st) {
      (void)io->Fail(fmt::format("{}{} did not come online", label, count));
      return st;
    }
    (void)io->Succeed(fmt::format("Successfully connected to {}{}", label, count));
  }
  return Ok();
}

Status StopCluster(const Context& ctx, const std::shared_ptr<io::API>& io,
                   config::connection_manager::ConnectionManager& cm, const RoleMap& roleMap, int parallelism) {
  for (Role role : {Role::Master, Role::Aggregator, Role::Leaf, Role::Unknown}) {
    size_t ids = 0;
    HostNodes hosts = hostsOf(roleMap, role, ids);
    if (ids == 0) continue;
    const std::string name = role.String(), count = countWord(ids), word = roleWord(role);
    (void)io->Spin(fmt::format("Stopping {} {}", name, count));
    const int total = static_cast<int>(hosts.size());
    int stopped = 0;
    auto failed = runRole(
        ctx, io, cm, hosts, parallelism,
        [](const Context& uctx, const dravinctl::client::Client& client, const std::vector<std::string>& list) -> Status {
          dravinctl::client::StopNodeArgs args;
          args.DravinIDs = list;
          return client.StopNode(uctx, args);
        },
        [&](const startNodeResult& r, int n) {
          if (r.err) {
            (void)io->Fail(fmt::format("Failed to stop {} node on {} ({}/{})", name, r.hostname, n, total));
          } else {
            ++stopped;
            (void)io->Succeed(fmt::format("Stopped {} {} on {} ({}/{})", name, word, r.hostname, n, total));
          }
        });
    if (stopped > 0) {
      (void)io->Succeed(fmt::format("Successfully stopped {} {} on {} {}", name, word, stopped, hostsWord(stopped)));
    }
    if (!failed.empty()) return Fail(joinHostFailures(failed, "stop"));
    (void)io->Succeed(fmt::format("Stopped {} {}", name, count));
  }
  return Ok();
}

}  // namespace rigkit::cluster
