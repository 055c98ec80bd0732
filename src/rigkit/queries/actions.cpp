/*
 * Builds one statement per function and sends it over the caller's connector, reporting only
 * whether it succeeded. Most go through run; those with a failure point go through
 * runUnlessWrenched first, and UpdateConfig uses the connector's dravinctl client instead. No
 * state is kept between calls, so the order of steps, such as preparing, waiting and unlocking an
 * upgrade, is the caller's to keep.
 */
#include "rigkit/queries/actions.h"

#include <fmt/core.h>

#include "rigkit/wrench/wrench.h"
#include "util/sql_quote.h"

namespace rigkit::queries {

namespace {

// Any rows in the reply are dropped; only the error matters to these callers.
Status run(const Context& ctx, const NodeConnector& conn, const std::string& sql) {
  auto q = conn.Query(ctx, sql);
  if (!q) return Fail(q.error());
  return Ok();
}

// The failure point is asked first so that an enabled one sends nothing.
Status runUnlessWrenched(const Context& ctx, const NodeConnector& conn, wrench::Wrench point,
                         const std::string& sql) {
  if (wrench::Wrenched(point)) return Fail(wrench::ErrSimulatingFailure);
  return run(ctx, conn, sql);
}

// The host is optional on a node, so it is checked before use and a missing one fails before
// anything is sent. Only the hostname goes through SqlLiteral; the colon and port follow outside
// the literal.
Result<std::string> leafAddress(const cluster::Node& node) {
  if (!node.Host) return Fail(Errorf("node {} has no registered host", node.DravinID));
  return fmt::format("{}:{}", util::SqlLiteral(node.Host->Hostname()), node.Port);
}

}  // namespace

Status AttachLeaf(const Context& ctx, const NodeConnector& conn, const cluster::Node& node) {
  auto address = leafAddress(node);
  if (!address) return Fail(address.error());
  // The attach itself asks for no rebalance, so partitions are spread by a separate Rebalance
  // call, which can follow once several leaves are attached.
  return run(ctx, conn, "ATTACH LEAF " + *address + " NO REBALANCE");
}

Status DetachLeaf(const Context& ctx, const NodeConnector& conn, const cluster::Node& node) {
  auto address = leafAddress(node);
  if (!address) return Fail(address.error());
  return run(ctx, conn, "DETACH LEAF " + *address);
}

Status SnapshotDatabase(const Context& ctx, const NodeConnector& conn, const std::string& database) {
  // A database name is joined into the statement text, so here and below it passes through
  // SqlIdentifier first.
  return run(ctx, conn, "SNAPSHOT DATABASE " + util::SqlIdentifier(database));
}

Status SyncSnapshotDatabase(const Context& ctx, const NodeConnector& conn, const std::string& database) {
  return run(ctx, conn, "SYNC_SNAPSHOT DATABASE " + util::SqlIdentifier(database));
}

Status RestoreRedundancy(const Context& ctx, const NodeConnector& conn, const std::string& database) {
  return run(ctx, conn, "RESTORE REDUNDANCY on " + util::SqlIdentifier(database));
}

std::string RebalanceStatement(const std::string& database) {
  return "REBALANCE PARTITIONS on " + util::SqlIdentifier(database);
}

Status Rebalance(const Context& ctx, const NodeConnector& conn, const std::string& database) {
  // Takes its text from RebalanceStatement, so what the operator is told to run cannot drift from
  // what is sent.
  return runUnlessWrenched(ctx, conn, wrench::FailFinalRebalance, RebalanceStatement(database));
}

Status WaitForUpgrade(const Context& ctx, const NodeConnector& conn) {
  return runUnlessWrenched(ctx, conn, wrench::FailWaitForUpgrade, "WAIT FOR UPGRADE");
}

Status UpgradeVariables(const Context& ctx, const NodeConnector& conn) {
  return runUnlessWrenched(ctx, conn, wrench::FailUpgradeVariables, "UPGRADE VARIABLES");
}

Status PrepareForOnlineUpgrade(const Context& ctx, const NodeConnector& conn) {
  return run(ctx, conn, "PREPARE FOR UPGRADE");
}

Status UnlockUpgrade(const Context& ctx, const NodeConnector& conn) { return run(ctx, conn, "UNLOCK UPGRADE FORCE"); }

// The cause of a failure is dropped, so a lost connection looks the same as an unfinished restart;
// a caller that polls must limit the wait itself.
bool IsSafeRestartDone(const Context& ctx, const NodeConnector& conn) {
  return conn.Query(ctx, "CLUSTER MEMBER RESET 0").has_value();
}

Status UpdateConfig(const Context& ctx, const NodeConnector& conn, const std::string& key, const ConfigValue& value) {
  // The client is optional on a connector, and this is the one function here that needs it.
  if (!conn.Ctl) return Fail(Errorf("no dravinctl client for node {}", conn.DravinID));
  dravinctl::client::UpdateConfigArgs args;
  // Names just the connector's own node; changing several nodes takes one call for each.
  args.DravinIDs = {conn.DravinID};
  args.Key = key;
  args.Value = value;
  args.Global = true;
  return conn.Ctl->UpdateConfig(ctx, args);
}

}  // namespace rigkit::queries
