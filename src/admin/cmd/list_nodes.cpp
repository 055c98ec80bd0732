/*
 * Builds the list-nodes command. Its flags land in one shared options object, PreRun settles the
 * output format, and Run lists the nodes through the snapshot, filters them and prints one record.
 * PreRun has to come first, since Run hands the record to Io without choosing a format.
 */
#include "admin/cmd/list_nodes.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "admin/cmd/helpers.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/outputv1/node_records.h"

namespace rigkit::admin::cmd {

using dravin::process_state::ProcessState;
using dravin::role::Role;

// The filters are joined by AND, and one left at its default lets a node through. With role Leaf
// and group 2 given, a leaf in group 1 passes the role test and is dropped by the last one.
std::vector<cluster::Node> FilterNodes(const std::vector<cluster::Node>& nodes, const ListNodesOptions& o) {
  std::vector<cluster::Node> out;
  for (const auto& n : nodes) {
    if (o.Role != Role::Unspecified && n.Role != o.Role) continue;
    if (o.ProcessState != ProcessState::Unspecified && n.ProcessState != o.ProcessState) continue;
    if (o.AvailabilityGroup.Value() != 0 && n.AvailabilityGroup != o.AvailabilityGroup.Value()) continue;
    out.push_back(n);
  }
  return out;
}

std::unique_ptr<rigkit::cmd::Command> ListNodes(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("list-nodes", "List Dravin Nodes");
  // RoleFlag and ProcessStateFlag are built from pointers to fields of this same object, so it
  // must stay at one address; shared ownership also keeps it alive for the callbacks.
  auto o = std::make_shared<ListNodesOptions>();
  AddValueFlag(*cmd, "-r,--role", o->RoleFlag, "Filter the nodes using this role")->default_str("");
  AddValueFlag(*cmd, "-p,--process-state", o->ProcessStateFlag, "Filter the nodes using this process state")
      ->default_str("");
  AddValueFlag(*cmd, "--availability-group", o->AvailabilityGroup,
               "Filter for online leaf nodes in the provided availability group");
  cmd->App().add_flag("-q,--quiet", o->Quiet, "Only output matching Dravin IDs");

  cmd->PreRun = [env, o]() -> Status {
    if (!o->Quiet) return Ok();
    if (env->Io->GetFormat() == io::output::Format::JSON) {
      return Fail(Error("the --quiet/-q argument may not be used with --json/-j"));
    }
    env->Io->SetFormat(io::output::Format::Quiet);
    return Ok();
  };
  cmd->Run = [env, o]() -> Status {
    auto& io = *env->Io;
    (void)io.Spin("Listing nodes on all hosts");
    auto [nodes, listed] = env->Snapshot->ListNodesAllHosts(env->BackgroundCtx);
    // The hosts that answered are still listed, unless the run was
    // interrupted: the hosts it cut short would be shown as a cluster
    // without them.
    if (!listed) (void)io.Fail(fmt::format("Failed to list nodes on all hosts: {}", listed.error().What()));
    if (Status st = AbortIfEnded(env->BackgroundCtx); !st) return st;
    outputv1::ListNodes rec;
    for (const auto& n : FilterNodes(nodes, *o)) rec.Nodes.push_back(outputv1::Node::From(n));
    return io.Output(rec);
  };
  return cmd;
}

}  // namespace rigkit::admin::cmd
