// The columnstore check of a plan crossing 7.0: no table with pending
// repairs, and room on every node for what the upgrade writes.
#include <algorithm>
#include <random>

#include <fmt/core.h>

#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/env.h"
#include "rigkit/queries/lookups.h"
#include "rigkit/queries/reads.h"
#include "rigkit/queries/row_read.h"
#include "rigkit/wrench/wrench.h"
#include "upgrade_steps/check_helpers.h"
#include "upgrade_steps/check_steps.h"
#include "util/dry_run.h"
#include "util/parallel.h"

namespace rigkit::upgrade_steps {

namespace {

using host_connector::NodeConnector;

// The disk-space model, in megabytes.
constexpr double kPerNodeMB = 96;
constexpr double kPerDatabaseMB = 128;
constexpr double kPerPartitionMB = 512;
// One row costs 4097/2^29 MB, which is 4097/512 or about 8 bytes. A billion columnstore rows
// therefore add about 7631 MB to a node's need.
constexpr double kPerColumnstoreRowMB = 4097.0 / (1 << 29);

// Checks the columnstore tables of one partition database on the node that
// holds it; every error goes to `errors`.
util::ParallelWorkUnit explainRepairTable(config::Env& env, std::shared_ptr<const NodeConnector> conn,
                                          std::string partition, std::shared_ptr<ssh::Semaphore> slots,
                                          util::Channel<Error> errors) {
  // The unit owns its connector, partition name and semaphore handle, since it runs after the
  // building loop has moved on. `env` is held by reference and must outlive the run.
  return [&env, conn = std::move(conn), partition = std::move(partition), slots = std::move(slots),
          errors](const Context& ctx) {
    // Takes one of the node's slots before any query is sent. A failed Acquire returns before
    // `give` exists, so a slot that was never taken is not released.
    if (auto st = slots->Acquire(ctx); !st) {
      errors.Send(st.error());
      return;
    }
    // Hands the slot back on each way out of the unit, including the early returns below. A missed
    // release would leave the node's other units waiting for it.
    struct Give {
      ssh::Semaphore& s;
      ~Give() { s.Release(); }
    } give{*slots};

    auto tables = queries::ShowTables(ctx, *conn, partition);
    if (!tables) {
      // The database list was read before this unit started, so a database dropped in between is
      // reported and passed over instead of failing the check.
      if (ErrorSays(tables.error(), "Error 1049: Unknown database")) {
        (void)env.Io->Println(fmt::format(
            "Failed to run SHOW TABLES EXTENDED for database `{}`; database might have been dropped concurrently",
            partition));
        return;
      }
      errors.Send(tables.error());
      return;
    }
    wrench::HoldFor(wrench::HoldExplainRepairTable, {partition == "x_db_0"});
    for (const queries::Table& t : *tables) {
      if (!t.IsColumnstore) continue;
      auto st = queries::ExplainRepairTable(ctx, *conn, partition, t.Name);
      if (st) continue;
      // The table name stands between the two fragments of the server's message, so they are
      // matched separately. A table that has vanished skips only itself, and the rest of the
      // partition is still checked.
      if (ErrorSays(st.error(), "Error 1146: Table") && ErrorSays(st.error(), "doesn't exist")) {
        (void)env.Io->Println(fmt::format(
            "Failed to run EXPLAIN _REPAIR_TABLE for table `{}`.`{}`, might have been dropped or renamed concurrently",
            partition, t.Name));
        continue;
      }
      // The first other error ends this partition. Each unit sends at most one error, so the count
      // handleErrors reports is the number of partitions that failed, not of tables.
      errors.Send(st.error());
      return;
    }
  };
}

// The units' errors, in the order they came, until every unit has ended.
Status handleErrors(const util::Channel<Error>& errors, const util::ParallelDoneChan& done) {
  std::vector<Error> got;
  while (auto e = errors.Receive(done.Token())) got.push_back(std::move(*e));
  if (got.empty()) return Ok();
  // A single error is wrapped as it is. With three, the message says "for 3 queries" and quotes
  // the one that arrived first, which can differ between runs because the units are shuffled.
  if (got.size() == 1) return Fail(Wrap(got.front(), "EXPLAIN _REPAIR_TABLE failed or found errors"));
  return Fail(Wrapf(got.front(), "EXPLAIN _REPAIR_TABLE failed or found errors for {} queries. One of the errors was",
                    got.size()));
}

// Searches in list order and returns a copy of the match. A node without an ID that comes before
// the match ends the search with an error, so CheckDiskSpace passes the list through EnsureNodeIDs
// first.
Result<cluster::Node> getNodeFromNodeID(const std::vector<cluster::Node>& nodes, const std::string& nodeID) {
  for (const cluster::Node& n : nodes) {
    if (n.NodeID.empty()) return Fail(Error("The nodeID should have been set previously"));
    if (n.NodeID == nodeID) return n;
  }
  return Fail(Errorf("Node with id {} is not registered with the Dravin tools", nodeID));
}

}  // namespace

std::optional<util::outline::Tree> StepCheckColumnstore::Description() const {
  return util::outline::Outline("Check that there are no missing blobs on the columstore tables",
                                "Check that there is enough disk space to proceed with the upgrade");
}

Status StepCheckColumnstore::Init(const Context&, config::Env&) {
  // Drops the semaphores of an earlier run. CheckMissingBlobs creates them again as it meets each
  // node.
  connectionLimiter.clear();
  return Ok();
}

Status StepCheckColumnstore::Execute(const Context& ctx, config::Env& env, WarningTracker&) {
  // The disk check is not reached when the blob check fails, so the operator sees one kind of
  // problem at a time.
  if (auto st = CheckMissingBlobs(ctx, env, connectionLimiter); !st) return st;
  return CheckDiskSpace(ctx, env);
}

// Builds one unit per master partition of each database, runs them in parallel and turns what they
// send into one status. The limiter belongs to the caller and is filled here, one semaphore per
// node.
Status CheckMissingBlobs(const Context& ctx, config::Env& env, ConnectionLimiter& limiter) {
  SpinScope spin(env);
  auto master = SpinAndConnectMaster(ctx, env, "Checking columnstore tables");
  if (!master) return Fail(master.error());
  util::Channel<Error> errors;
  // Closes the channel on each return from here on, including those taken before a unit has been
  // started. Declared after `errors`, it is destroyed first, while the channel still exists.
  struct Close {
    util::Channel<Error>& c;
    ~Close() { c.Close(); }
  } close{errors};

  auto names = queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, *master);
  if (!names) return Fail(names.error());
  std::vector<util::ParallelWorkUnit> units;
  for (const std::string& db : *names) {
    auto parts = queries::ConnectorsForAllPartitions(ctx, env, db, queries::MasterPartitions);
    if (!parts) {
      // SkipIfDropped decides whether the failure may be passed over. An ok status moves on to the
      // next database, and an error ends the check.
      if (auto st = SkipIfDropped(ctx, env, *master, db, fmt::format("Failed to connect to database `{}`. ", db),
                                  parts.error());
          !st) {
        return st;
      }
      continue;
    }
    for (const queries::PartitionConnector& p : *parts) {
      // Indexing the map yields a null pointer for a node met for the first time, which the next
      // line fills. Ten partitions on one node thus share one semaphore, and kRepairChecksPerNode
      // bounds them whatever the overall parallelism is.
      auto& slots = limiter[p.NodeConnector->DravinID];
      if (!slots) slots = std::make_shared<ssh::Semaphore>(kRepairChecksPerNode);
      units.push_back(explainRepairTable(env, p.NodeConnector, p.Partition, slots, errors));
    }
  }
  // The units were built database by database, so neighbours may belong to the same node. Mixing
  // them keeps workers from queueing for one node's slots while other nodes stand idle.
  std::shuffle(units.begin(), units.end(), std::mt19937_64(std::random_device{}()));
  // A Parallelism of zero or less still gives one worker.
  auto done = util::ParallelExecuteWithCancel(ctx, std::max(env.Parallelism, 1), std::move(units));
  if (auto st = handleErrors(errors, done); !st) return st;
  // Units the executor never started (the run was interrupted) checked
  // nothing: that is no pass.
  if (auto st = ctx.Err(); !st) return st;
  return env.Io->Succeed("All columnstore tables are healthy");
}

Status CheckDiskSpace(const Context& ctx, config::Env& env) {
  SpinScope spin(env);
  auto master = SpinAndConnectMaster(ctx, env, "Checking if there is enough disk space to safely perform the upgrade");
  if (!master) return Fail(master.error());
  auto dbs = queries::GetDistributedDatabasesFromInfoSchema(ctx, *master);
  if (!dbs) return Fail(dbs.error());
  const double databases = static_cast<double>(dbs->size());

  // Megabytes needed, by node identifier.
  std::map<std::string, double> need;
  for (const queries::DistributedDatabase& d : *dbs) {
    // Asks for AllPartitions, where the repair check asks for MasterPartitions, so the space is
    // charged to the node of each partition returned. A database that cannot be reached ends this
    // check, because its need would be missing from the sums.
    auto parts = queries::ConnectorsForAllPartitions(ctx, env, d.DatabaseName, queries::AllPartitions);
    if (!parts) return Fail(parts.error());
    for (const queries::PartitionConnector& p : *parts) need[p.NodeConnector->DravinID] += kPerPartitionMB;
  }
  auto [listed, st] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!st) return st;
  auto nodes = queries::EnsureNodeIDs(ctx, env, listed);
  if (!nodes) return Fail(nodes.error());
  // Adds the part that does not depend on partitions, also for a node that holds none. With 3
  // databases and 10 partitions a node needs 96 + 3 * 128 + 10 * 512 = 5600 MB before its
  // columnstore rows are counted.
  for (const cluster::Node& n : *nodes) need[n.DravinID] += kPerNodeMB + kPerDatabaseMB * databases;

  auto rows = queries::GetNodes(ctx, *master);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> lines;
  bool unsupported = false;
  for (const queries::MVNode& row : *rows) {
    // The rows know a node by its server ID, while `need` is keyed by DravinID. The registered
    // node found here links the two, so a row without one cannot be judged and ends the check.
    auto node = getNodeFromNodeID(*nodes, row.ID);
    if (!node) {
      return Fail(Wrapf(node.error(), "while checking disk usage for nodes on information_schema.mv_nodes, found "
                                      "unregistered node {}:{}",
                        row.IPAddr, row.Port));
    }
    auto id = queries::ParseInt64(row.ID);
    if (!id) return Fail(Errorf("cannot read the node ID \"{}\" as an integer", row.ID));
    int64_t columnstoreRows = 0;
    for (const queries::DistributedDatabase& d : *dbs) {
      auto n = queries::CountColumnstoreRows(ctx, *master, *id, d.DatabaseName);
      if (!n) return Fail(n.error());
      columnstoreRows += *n;
    }
    // Continuing the 5600 MB example, a billion rows bring the need to about 13231 MB. With 10000
    // MB available the node is listed as about 3231 MB short.
    const double mb = need[node->DravinID] + static_cast<double>(columnstoreRows) * kPerColumnstoreRowMB;
    // With -1 there is no free space to compare with, so the line gives the whole need instead of
    // a shortfall. One such row is enough to send the complete list to the question below.
    if (row.AvailableDataDiskMB == -1) {
      lines.push_back(fmt::format("Node {} requires {:.2f}MB of available disk space", node->String(), mb));
      unsupported = true;
    } else if (mb > static_cast<double>(row.AvailableDataDiskMB)) {
      lines.push_back(fmt::format("Node {} needs {:.2f}MB of additional storage", node->String(),
                                  mb - static_cast<double>(row.AvailableDataDiskMB)));
    }
  }

  if (unsupported) {
    env.Io->StopSpin();
    // Only the operator may accept this: neither --yes nor JSON output
    // answers it, and later questions keep their own default.
    const bool previous = env.Io->GetCommitChanges();
    env.Io->SetCommitChanges(false);
    auto ok = env.Io->CommitChanges(util::DryRunMessage(
        "This version of Dravin does not support checking the disk usage. Please check the following:",
        util::outline::OutlineStrings(lines)));
    // Restored before the answer is looked at, so the earlier setting comes back on both outcomes.
    env.Io->SetCommitChanges(previous);
    if (!ok) return Fail(Wrap(ok.error(), "Upgrade cancelled"));
    return Ok();
  }
  // Only shortfalls can be in the list here, because a row without a reading has already led to
  // the return above.
  if (!lines.empty()) {
    return Fail(Error(util::outline::Outline("Some nodes don't have enough disk space to safely proceed with the upgrade:",
                                             util::outline::OutlineStrings(lines))
                          .Render()));
  }
  return env.Io->Succeed("There is enough disk space on all the nodes to proceed with the upgrade");
}

}  // namespace rigkit::upgrade_steps
