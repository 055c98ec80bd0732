/*
 * Prints the whole description of one node, or a single property of it. The host is the one named
 * by --ctl-host or else found from the node ID, and dravinctl on that host supplies the
 * description. When only the host is asked for, the lookup alone answers and no connection is
 * made.
 */
#include "admin/cmd/describe_node.h"

#include <CLI/CLI.hpp>

#include "admin/cmd/helpers.h"
#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/outputv1/node_records.h"

namespace rigkit::admin::cmd {

namespace {

using dravin::property::Property;

Status runDescribeNode(config::Env& env, const DescribeNodeOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  const std::string& id = o.DravinID.ID();
  auto host = o.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, id) : env.Snapshot->LookupHost(o.CtlHost);
  if (!host) return Fail(host.error());
  outputv1::DescribeNode rec;
  if (o.Property.Name == Property::Host) {
    // The lookup already knows the answer.
    rec.Node.Only = o.Property;
    rec.Host = (*host)->Hostname();
    return env.Io->Output(rec);
  }
  auto client = host_connector::ConnectPrivilegeClient(ctx, env, *host, Privilege::DravinctlGroup);
  if (!client) return Fail(client.error());
  auto described = client->DescribeNode(ctx, {.DravinID = id, .PropertyWrapper = o.Property});
  if (!described) return Fail(described.error());
  rec.Node = std::move(*described);
  // Has to follow the move above, which replaces the whole Node and would overwrite a value set
  // earlier.
  rec.Node.Only = o.Property;
  // The host is added for the full description only. When a single other property was asked for,
  // the field is left alone.
  if (o.Property.Name == Property::Unspecified) rec.Host = (*host)->Hostname();
  return env.Io->Output(rec);
}

}  // namespace

// Without this check the run would start its host lookup with no ID to look for.
Status CheckDescribeNodeFlags(const DescribeNodeOptions& o) {
  if (!o.DravinID.IsSet()) return Fail(Error("describe-node: the --dravin-id argument is required"));
  return Ok();
}

std::unique_ptr<rigkit::cmd::Command> DescribeNode(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("describe-node", "Get a property of a Dravin Node");
  auto o = std::make_shared<DescribeNodeOptions>();
  AddCtlHostFlag(*cmd, o->CtlHost);
  AddValueFlag(*cmd, "--dravin-id", o->DravinID, "Dravin ID to describe");
  // Not given is the whole description; the help shows no default.
  AddValueFlag(*cmd, "--property", o->PropertyFlag, "Only output the value of this property")->default_str("");
  cmd->PreRun = [o]() { return CheckDescribeNodeFlags(*o); };
  cmd->Run = [env, o]() { return runDescribeNode(*env, *o); };
  return cmd;
}

}  // namespace rigkit::admin::cmd
