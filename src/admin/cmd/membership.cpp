/*
 * Builds the commands that add, bootstrap, remove and show cluster members through dravinctl. Each
 * builder binds flags to a shared options object; PreRun, where there is one, checks them, and Run
 * calls a runner that finds the host and makes the dravinctl call. A runner that changes the
 * cluster settles the node first and passes a plan to CommitChanges, and an error there ends it
 * before the call; the show commands have no plan. The add pair and the show pair each share one
 * template, while the removals share their flag check and address lookup.
 */
#include "admin/cmd/membership.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <type_traits>

#include "admin/cmd/helpers.h"
#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/doc_links.h"
#include "rigkit/dryrun/dryrun.h"
#include "rigkit/outputv1/records.h"
#include "util/dry_run.h"
#include "util/outline/outline.h"

namespace rigkit::admin::cmd {

namespace {

using dravin::role::Role;
using dravinctl::client::Client;

// Takes the host the dravinctl call runs on, not the node's: for add and remove it is the one from
// findMasterHost, for bootstrap-aggregator the result of its own lookup.
std::string masterHeading(const std::string& hostname) {
  return fmt::format("Rigkit will perform the following actions on host {}:", hostname);
}

// Where the membership call runs: --ctl-host, else the master aggregator's
// host.
Result<system::HostPtr> findMasterHost(const Context& ctx, config::Env& env, const std::string& ctlHost) {
  // A given --ctl-host replaces the search for a master: the named host is used as it is, and
  // LookupHostByMaster is not called.
  if (!ctlHost.empty()) {
    auto h = env.Snapshot->LookupHost(ctlHost);
    if (!h) return Fail(Wrapf(h.error(), "failed to find host {}", ctlHost));
    return h;
  }
  auto h = env.Snapshot->LookupHostByMaster(ctx);
  if (!h) return Fail(Wrap(h.error(), "failed to find host with master"));
  return h;
}

// The runners here take their clients from this function, so they share the DravinctlGroup level.
Result<Client> connect(const Context& ctx, config::Env& env, const system::HostPtr& host) {
  return host_connector::ConnectPrivilegeClient(ctx, env, host, Privilege::DravinctlGroup);
}

// Asks for the Port property alone, so Port is the one field of the answer to read. The error is
// passed on bare because the callers add the node's ID to it.
Result<std::int64_t> nodePort(const Context& ctx, const Client& client, const std::string& id) {
  auto d = client.DescribeNode(ctx, {.DravinID = id, .PropertyWrapper = {.Name = dravin::property::Property::Port}});
  if (!d) return Fail(d.error());
  return d->Port;
}

// Where the master reaches a node: the registered hostname of its host and
// the port the node reports, or --host and --port as typed.
struct Address {
  std::string Host;
  // 0 when --port was not given; the remove commands then leave --port out of the line they show.
  std::int64_t Port = 0;
};

// ---- add-aggregator and add-leaf ----

struct AddKind {
  const char* name;  // the subcommand
  const char* noun;  // in the connectivity hint
};

constexpr AddKind kAddAggregator{"add-aggregator", "aggregator"};
constexpr AddKind kAddLeaf{"add-leaf", "leaf"};

// These overloads bridge the different names of the host field, so that checkAddFlags and runAdd
// can be written once for both option types.
const std::string& addHost(const AddAggregatorOptions& o) { return o.AggregatorHost; }
const std::string& addHost(const AddLeafOptions& o) { return o.LeafHost; }

template <class Options>
Status checkAddFlags(config::Env& env, const AddKind& kind, Options& o) {
  // Either --dravin-id or --host is enough, and both may be given. With neither, a port such as
  // 3306 belongs to no host and is refused before any prompt.
  if (!o.DravinID.IsSet() && addHost(o).empty()) {
    if (o.Port.Int() != 0) return Fail(Errorf("{}: --port has to be specified with a --host", kind.name));
    // A node that is in no cluster yet.
    if (Status st = FillInteractivelyByRole(env.BackgroundCtx, env, Role::Unknown, o.DravinID); !st) return st;
  }
  // runAdd reads the port of a node named by ID from the node itself and would drop a typed one.
  // Port 0 counts as not given.
  if (o.DravinID.IsSet() && o.Port.Int() != 0) {
    return Fail(Errorf("{}: --dravin-id and --port cannot be specified together", kind.name));
  }
  return FillPasswordFromEnv(o.Password);
}

template <class Options>
Status runAdd(config::Env& env, const AddKind& kind, const Options& o) {
  // The order below matters: the master's host, the node's address and the password are settled
  // first, because the plan is built from the same args that the call gets.
  constexpr bool leaf = std::is_same_v<Options, AddLeafOptions>;
  const Context& ctx = env.BackgroundCtx;
  const std::string& id = o.DravinID.ID();
  auto master = findMasterHost(ctx, env, o.CtlHost);
  if (!master) return Fail(master.error());

  // Holds for a node named by --host alone. With an ID the port is 0 here, and the whole address
  // is replaced below.
  Address addr{addHost(o), o.Port.Int()};
  if (o.DravinID.IsSet()) {
    auto host = GetHostByNameOrDravinID(env, addHost(o), id);
    if (!host) return Fail(host.error());
    auto client = connect(ctx, env, *host);
    if (!client) return Fail(client.error());
    auto port = nodePort(ctx, *client, id);
    if (!port) {
      return Fail(Wrapf(port.error(), "failed to get properties for node {} from host {}", id, (*host)->Hostname()));
    }
    // A node whose host is registered as h1 and which reports port 3306 is handed to the master as
    // h1 and 3306.
    addr = {(*host)->Hostname(), *port};
  }

  // Connected before CommitChanges, so a master host that cannot be reached ends the command
  // before any plan is shown.
  auto client = connect(ctx, env, *master);
  if (!client) return Fail(Wrapf(client.error(), "failed to connect to host {}", (*master)->Hostname()));

  std::string password = o.Password.Value();
  // The stored password is looked up for root only, and only with --dravin-id, since the lookup
  // needs the ID. A password that is already set wins.
  if (!o.Password.IsSet() && o.DravinID.IsSet() && o.User == "root") {
    // Best effort: without the stored password the add is tried without
    // one, and a node that needs one makes the call fail with the hint below.
    if (auto host = GetHostByNameOrDravinID(env, addHost(o), id); host) {
      if (auto stored = GetNodeRootPassword(ctx, env, *host, id); stored) password = *stored;
    }
  }
  // Has to come before the plan and the call, because args carries the password from here on.
  if (!password.empty()) env.Io->Hide({password});

  std::string heading = masterHeading((*master)->Hostname());
  Status st;
  // A plain if would not compile: AddAggregatorOptions has no AvailabilityGroup, so the leaf
  // branch must be dropped at compile time for it.
  if constexpr (leaf) {
    dravinctl::client::AddLeafArgs args{.Host = addr.Host,
                                        .Port = addr.Port,
                                        .User = o.User,
                                        .Password = password,
                                        .AvailabilityGroup = o.AvailabilityGroup};
    // The refusal is returned as CommitChanges gave it, unlike in the aggregator branch, which
    // rebuilds it from its text.
    if (Status c = env.Io->CommitChanges(util::DryRunMessage(heading, dryrun::AddLeafMessage(args))); !c) return c;
    (void)env.Io->Spin("Running 'dravinctl add-leaf'");
    st = client->AddLeaf(ctx, args);
  } else {
    dravinctl::client::AddAggregatorArgs args{
        .Host = addr.Host, .Port = addr.Port, .User = o.User, .Password = password};
    if (Status c = env.Io->CommitChanges(util::DryRunMessage(heading, dryrun::AddAggregatorMessage(args))); !c) {
      // A plain error: the refusal ends with exit code 1 and its text on
      // standard error, not as a printed record.
      return Fail(Error(c.error().What()));
    }
    (void)env.Io->Spin("Running 'dravinctl add-aggregator'");
    st = client->AddAggregator(ctx, args);
  }
  if (!st) {
    (void)env.Io->Fail(fmt::format("Failed to run 'dravinctl {}'", kind.name));
    // The dravinctl error comes first and the hint follows. For a leaf at h1 and port 3306 the
    // hint names the node as h1:3306, the address the master was given, so an unsuitable
    // registered hostname shows up here.
    return Fail(Errorf(
        "{}\nCould not add {} to cluster. Verify network connectivity between the node at {}:{} and the master "
        "aggregator.\nPlease ensure that you have entered the correct password for the node.\nIf the node does not "
        "yet exist, run 'dravin-admin create-node' and then retry this command.",
        st.error().What(), kind.noun, addr.Host, addr.Port));
  }
  (void)env.Io->Succeed(fmt::format("Successfully ran 'dravinctl {}'", kind.name));
  return OutputSuccess(env);
}

template <class Options>
void addAddFlags(rigkit::cmd::Command& cmd, Options& o, std::string& host, const char* noun, const char* hostNoun) {
  // host must be a field of o or live as long: CLI11 keeps a reference to it and writes it while
  // parsing, after this function has returned. noun carries its article and hostNoun does not, as
  // in "a leaf" and "leaf node".
  AddCtlHostFlag(cmd, o.CtlHost);
  AddValueFlag(cmd, "--dravin-id", o.DravinID, fmt::format("The DravinID of the node to be added as {}.", noun));
  cmd.App().add_option("--host", host, fmt::format("The cluster-addressable hostname for the {}.", hostNoun));
  AddValueFlag(cmd, "--port", o.Port, fmt::format("The cluster-addressable port for the {}.", hostNoun));
  // default_str sets only the default shown in the help. The value used without the flag is the
  // initializer of User, so the two have to be kept equal.
  cmd.App().add_option("--user", o.User, "The SQL user to use.")->default_str("root");
  AddValueFlag(cmd, "-p,--password", o.Password, "The SQL password for the user.");
}

// ---- bootstrap-aggregator ----

Status runBootstrapAggregator(config::Env& env, const BootstrapAggregatorOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  const std::string& id = o.DravinID.ID();
  // Without --ctl-host the node's own host is found by its ID, which PreRun has already required.
  auto host = o.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, id) : env.Snapshot->LookupHost(o.CtlHost);
  if (!host) return Fail(host.error());

  auto masters = getMasterNodes(env);
  if (!masters) return Fail(masters.error());
  if (!masters->empty()) {
    // The prose goes out in human format only, so that in other formats the record below is not
    // mixed with it.
    if (IsHuman(env)) {
      (void)env.Io->Writef(
          "There is already a master aggregator in this cluster.\n"
          "Creating a new master aggregator would result in creation of a new cluster. The existing nodes will not "
          "be part of that cluster.\n"
          "If you wish to add a master aggregator to the existing cluster please promote an existing Child "
          "Aggregator as master.\n"
          "If you do not already have one, create an Aggregator before deleting the Master Aggregator.\n"
          "See the following link for reference: {}\n",
          config::doclinks::kPromoteAggregator);
    }
    // The masters found are printed before --force is read, so the operator sees them with the
    // refusal as well as when going ahead.
    outputv1::ListNodes rec;
    rec.Nodes = std::move(*masters);
    if (Status st = env.Io->Output(rec); !st) return st;
    if (!o.Force) return Fail(Error("to proceed anyway, use --force"));
    if (IsHuman(env)) (void)env.Io->Writef("Proceeding anyway by user request.\n");
  }

  dravinctl::client::BootstrapAggregatorArgs args{.Host = (*host)->Hostname(), .DravinID = id};
  std::string text = util::DryRunMessage(masterHeading((*host)->Hostname()), dryrun::BootstrapAggregatorMessage(args));
  if (Status st = env.Io->CommitChanges(text); !st) return st;
  // Connected only after CommitChanges, so a refused plan returns before this client is opened.
  auto client = connect(ctx, env, *host);
  if (!client) return Fail(client.error());
  (void)env.Io->Spin("Running 'dravinctl bootstrap-aggregator'");
  if (Status st = client->BootstrapAggregator(ctx, args); !st) {
    (void)env.Io->Fail("Failed to run 'dravinctl bootstrap-aggregator'");
    return st;
  }
  (void)env.Io->Succeed("Successfully ran 'dravinctl bootstrap-aggregator'");
  return OutputSuccess(env);
}

// ---- remove-aggregator and remove-leaf ----

template <class Options>
Status checkRemoveFlags(const char* name, const Options& o, const std::string& host) {
  // Both may be given: the ID then names the node, and --host the machine it is looked up on. A
  // port alone is caught here too, as it names no node.
  if (!o.DravinID.IsSet() && host.empty()) {
    return Fail(Errorf("{}: --dravin-id or --host is required specify a node to remove", name));
  }
  // removeAddress would ignore a port typed next to an ID. With this rule a nonzero port can only
  // go with --host.
  if (o.DravinID.IsSet() && o.Port.Int() != 0) {
    return Fail(Errorf("{}: --dravin-id and --port cannot be specified together", name));
  }
  return Ok();
}

// The address of the node to remove: by ID on the host --host names (else
// the node's own), or --host and --port as typed.
Result<Address> removeAddress(const Context& ctx, config::Env& env, const util::PflagDravinID& dravinID,
                              const std::string& hostFlag, const util::PflagPort& port) {
  // A typed address is returned without contacting the node's host, so this path does not need
  // that host to answer. The port may still be 0.
  if (!dravinID.IsSet()) return Address{hostFlag, port.Int()};
  const std::string& id = dravinID.ID();
  // With an ID, --host only picks the machine to ask. The address returned carries the registered
  // hostname instead of the typed text.
  auto host = hostFlag.empty() ? env.Snapshot->LookupHostByNode(ctx, id) : env.Snapshot->LookupHost(hostFlag);
  if (!host) return Fail(host.error());
  auto client = connect(ctx, env, *host);
  if (!client) return Fail(client.error());
  auto p = nodePort(ctx, *client, id);
  if (!p) {
    // The host is named in the error only if the operator chose it with --host.
    return Fail(Wrapf(p.error(), "failed to get properties of id {}{}", id,
                      hostFlag.empty() ? "" : " from host " + hostFlag));
  }
  return Address{(*host)->Hostname(), *p};
}

// Supplies the text of the plan and the progress lines, while the call itself takes args, so a new
// field of args has to be added here to be shown. Host h1 with port 0 gives 'dravinctl
// remove-aggregator --host h1'; port 3306 adds ' --port 3306'.
std::string removeAggregatorLine(const dravinctl::client::RemoveAggregatorArgs& args) {
  std::string line = "dravinctl remove-aggregator --host " + args.Host;
  if (args.Port != 0) line += fmt::format(" --port {}", args.Port);
  return line;
}

// Host h1, port 3306 and Force give 'dravinctl remove-leaf --host h1 --port 3306 --force'.
std::string removeLeafLine(const dravinctl::client::RemoveLeafArgs& args) {
  std::string line = "dravinctl remove-leaf --host " + args.Host;
  if (args.Port != 0) line += fmt::format(" --port {}", args.Port);
  if (args.Force) line += " --force";
  return line;
}

// Wraps the line as the single item of a tree, so that both removals show their plan in the same
// shape.
std::string runLine(const std::string& heading, const std::string& line) {
  return util::DryRunMessage(heading, util::outline::Tree({util::outline::Item(fmt::format("Run '{}'", line))}));
}

// The address is settled before the plan because the plan shows it, and with an ID this already
// connects to the node's host. The connection that carries out the removal is made only after
// CommitChanges.
Status runRemoveAggregator(config::Env& env, const RemoveAggregatorOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  auto master = findMasterHost(ctx, env, o.CtlHost);
  if (!master) return Fail(master.error());
  auto addr = removeAddress(ctx, env, o.DravinID, o.AggregatorHost, o.Port);
  if (!addr) return Fail(addr.error());
  dravinctl::client::RemoveAggregatorArgs args{.Host = addr->Host, .Port = addr->Port};
  const std::string line = removeAggregatorLine(args);
  if (Status st = env.Io->CommitChanges(runLine(masterHeading((*master)->Hostname()), line)); !st) return st;
  auto client = connect(ctx, env, *master);
  if (!client) return Fail(client.error());
  (void)env.Io->Spin(fmt::format("Running '{}'", line));
  if (Status st = client->RemoveAggregator(ctx, args); !st) {
    (void)env.Io->Fail(fmt::format("Failed to run '{}'", line));
    return st;
  }
  (void)env.Io->Succeed(fmt::format("Successfully ran '{}'", line));
  return OutputSuccess(env);
}

// Keeps the order of runRemoveAggregator. The plan shows the full line, --force included, while
// the progress lines carry the subcommand name alone.
Status runRemoveLeaf(config::Env& env, const RemoveLeafOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  auto master = findMasterHost(ctx, env, o.CtlHost);
  if (!master) return Fail(master.error());
  auto addr = removeAddress(ctx, env, o.DravinID, o.LeafHost, o.Port);
  if (!addr) return Fail(addr.error());
  dravinctl::client::RemoveLeafArgs args{.Host = addr->Host, .Port = addr->Port, .Force = o.Force};
  if (Status st = env.Io->CommitChanges(removeLeafCommitMessage((*master)->Hostname(), args)); !st) return st;
  auto client = connect(ctx, env, *master);
  if (!client) return Fail(Wrapf(client.error(), "failed to connect to host {}", (*master)->Hostname()));
  (void)env.Io->Spin("Running 'dravinctl remove-leaf'");
  if (Status st = client->RemoveLeaf(ctx, args); !st) {
    (void)env.Io->Fail("Failed to run 'dravinctl remove-leaf'");
    return st;
  }
  (void)env.Io->Succeed("Successfully ran 'dravinctl remove-leaf'");
  return OutputSuccess(env);
}

// ---- show-aggregators and show-leaves ----

template <class Record, class Rows>
Status runShow(config::Env& env, const std::string& ctlHost, const char* name, Rows (*call)(const Client&, const Context&),
               Record rec) {
  // Nothing is changed here, so there is no CommitChanges step. rec arrives empty, and its type
  // decides which field the rows go to.
  const Context& ctx = env.BackgroundCtx;
  auto master = findMasterHost(ctx, env, ctlHost);
  if (!master) return Fail(master.error());
  auto client = connect(ctx, env, *master);
  if (!client) return Fail(client.error());
  (void)env.Io->Spin(fmt::format("Running 'dravinctl {}'", name));
  auto rows = call(*client, ctx);
  if (!rows) {
    (void)env.Io->Fail(fmt::format("Failed to run 'dravinctl {}'", name));
    return Fail(rows.error());
  }
  (void)env.Io->Succeed(fmt::format("Successfully ran 'dravinctl {}'", name));
  // Decided at compile time because each record type has a list of its own. Any record other than
  // ShowLeaves takes the else branch and therefore needs an Aggregators field.
  if constexpr (std::is_same_v<Record, outputv1::ShowLeaves>) {
    rec.Leaves.assign(rows->begin(), rows->end());
  } else {
    rec.Aggregators.assign(rows->begin(), rows->end());
  }
  return env.Io->Output(rec);
}

}  // namespace

// A partial list is thrown away with the error: a master on a host that did not answer would be
// missing from it, and bootstrap-aggregator would go on as if there were none.
Result<std::vector<outputv1::Node>> getMasterNodes(config::Env& env) {
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(env.BackgroundCtx);
  if (!listed) return Fail(listed.error());
  std::vector<outputv1::Node> out;
  for (const auto& n : nodes) {
    if (n.Role == Role::Master) out.push_back(outputv1::Node::From(n));
  }
  return out;
}

// The host is passed separately because the option types name that field differently.
Status CheckRemoveAggregatorFlags(const RemoveAggregatorOptions& o) {
  return checkRemoveFlags("remove-aggregator", o, o.AggregatorHost);
}

Status CheckRemoveLeafFlags(const RemoveLeafOptions& o) { return checkRemoveFlags("remove-leaf", o, o.LeafHost); }

// Takes the same args that runRemoveLeaf hands to the client, so the port and --force in the plan
// cannot differ from those of the call.
std::string removeLeafCommitMessage(const std::string& masterHost, const dravinctl::client::RemoveLeafArgs& args) {
  return runLine(masterHeading(masterHost), removeLeafLine(args));
}

// The callbacks hold shared pointers to env and the options, which keep both alive after this
// function returns, and parsing writes into that same options object. The other builders here rely
// on the same arrangement.
std::unique_ptr<rigkit::cmd::Command> AddAggregator(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("add-aggregator", "Add the node as a child aggregator to the cluster",
                        "Add the node as a child aggregator to the cluster.\n\n"
                        "The command adds the specified node as a child aggregator to the cluster. It requires a "
                        "running master aggregator. The node can be named by its DravinID, whose host and port the "
                        "command finds and hands to the master aggregator.\n\n"
                        "Examples:\n"
                        "  dravin-admin add-aggregator --dravin-id 0123ABCDEF\n"
                        "  dravin-admin add-aggregator --host aggregator1.example.internal --port 3306");
  auto o = std::make_shared<AddAggregatorOptions>();
  addAddFlags(*cmd, *o, o->AggregatorHost, "an aggregator", "aggregator");
  cmd->PreRun = [env, o]() { return checkAddFlags(*env, kAddAggregator, *o); };
  cmd->Run = [env, o]() { return runAdd(*env, kAddAggregator, *o); };
  return cmd;
}

std::unique_ptr<rigkit::cmd::Command> AddLeaf(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("add-leaf", "Add the node as a leaf to the cluster",
                        "Add the node as a leaf to the cluster.\n\n"
                        "The command adds the specified node as a leaf to the cluster. It requires a running master "
                        "aggregator.\n\n"
                        "Examples:\n"
                        "  dravin-admin add-leaf --dravin-id 0123ABCDEF --password <password>\n"
                        "  dravin-admin add-leaf --host leaf1.example.internal --port 3306 --password <password>");
  auto o = std::make_shared<AddLeafOptions>();
  addAddFlags(*cmd, *o, o->LeafHost, "a leaf", "leaf node");
  // Bound outside addAddFlags because the aggregator options have no such field. When not given it
  // stays 0, and that 0 is still passed in args.
  cmd->App().add_option("--availability-group", o->AvailabilityGroup, "The availability group to assign the leaf.");
  cmd->PreRun = [env, o]() { return checkAddFlags(*env, kAddLeaf, *o); };
  cmd->Run = [env, o]() { return runAdd(*env, kAddLeaf, *o); };
  return cmd;
}

std::unique_ptr<rigkit::cmd::Command> BootstrapAggregator(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("bootstrap-aggregator", "Bootstrap the node as a master aggregator in the cluster",
                        "Bootstrap the node as a master aggregator in the cluster.\n\n"
                        "Example:\n"
                        "  dravin-admin bootstrap-aggregator --dravin-id 0123ABCDEF");
  auto o = std::make_shared<BootstrapAggregatorOptions>();
  AddCtlHostFlag(*cmd, o->CtlHost);
  AddValueFlag(*cmd, "--dravin-id", o->DravinID, "The Dravin ID of the node.");
  cmd->App().add_flag("--force", o->Force, "skips the check for existing master and bootstraps the node");
  // runBootstrapAggregator uses the ID without testing it and relies on this check.
  cmd->PreRun = [o]() -> Status {
    if (!o->DravinID.IsSet()) return Fail(Error("bootstrap-aggregator: the --dravin-id argument is required"));
    return Ok();
  };
  cmd->Run = [env, o]() { return runBootstrapAggregator(*env, *o); };
  return cmd;
}

std::unique_ptr<rigkit::cmd::Command> RemoveAggregator(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("remove-aggregator", "Remove an aggregator from the cluster");
  auto o = std::make_shared<RemoveAggregatorOptions>();
  AddCtlHostFlag(*cmd, o->CtlHost);
  AddValueFlag(*cmd, "--dravin-id", o->DravinID, "the dravin-id to remove");
  cmd->App().add_option("--host", o->AggregatorHost, "the cluster-addressable hostname for the aggregator");
  AddValueFlag(*cmd, "--port", o->Port, "the cluster-addressable port for the aggregator");
  // Captures the options alone, as the flag rules need nothing from env.
  cmd->PreRun = [o]() { return CheckRemoveAggregatorFlags(*o); };
  cmd->Run = [env, o]() { return runRemoveAggregator(*env, *o); };
  return cmd;
}

std::unique_ptr<rigkit::cmd::Command> RemoveLeaf(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("remove-leaf", "Remove the leaf from the cluster");
  auto o = std::make_shared<RemoveLeafOptions>();
  AddCtlHostFlag(*cmd, o->CtlHost);
  AddValueFlag(*cmd, "--dravin-id", o->DravinID, "the DravinID of the leaf to be removed");
  cmd->App().add_option("--host", o->LeafHost, "the cluster-addressable hostname for the leaf node");
  AddValueFlag(*cmd, "--port", o->Port, "the cluster-addressable port for the leaf node");
  cmd->App().add_flag("--force", o->Force, "disable automatic rebalancing");
  cmd->PreRun = [o]() { return CheckRemoveLeafFlags(*o); };
  cmd->Run = [env, o]() { return runRemoveLeaf(*env, *o); };
  return cmd;
}

std::unique_ptr<rigkit::cmd::Command> ShowAggregators(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("show-aggregators", "Query the Master Aggregator for its aggregators");
  // There is no PreRun because no flag value is refused: an empty --ctl-host means the master's
  // own host.
  auto o = std::make_shared<ShowAggregatorsOptions>();
  AddCtlHostFlag(*cmd, o->CtlHost);
  cmd->Run = [env, o]() {
    // The unary plus turns the lambda into a function pointer. Without it Rows could not be
    // deduced, since template deduction does not consider a lambda's conversion to a pointer.
    return runShow(
        *env, o->CtlHost, "show-aggregators",
        +[](const Client& c, const Context& ctx) { return c.ShowAggregators(ctx); }, outputv1::ShowAggregators{});
  };
  return cmd;
}

std::unique_ptr<rigkit::cmd::Command> ShowLeaves(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("show-leaves", "Query the Master Aggregator for its leaves");
  auto o = std::make_shared<ShowLeavesOptions>();
  AddCtlHostFlag(*cmd, o->CtlHost);
  cmd->Run = [env, o]() {
    // The empty ShowLeaves record is also what steers runShow to the Leaves field.
    return runShow(
        *env, o->CtlHost, "show-leaves", +[](const Client& c, const Context& ctx) { return c.ShowLeaves(ctx); },
        outputv1::ShowLeaves{});
  };
  return cmd;
}

}  // namespace rigkit::admin::cmd
