/*
 * Builds two admin commands that bring a database node on one host under management: one has
 * dravinctl create it, the other has dravinctl take in a node that already exists. Each factory
 * binds its flags to a shared options object, which the PreRun hook checks and completes with a
 * password from the environment before the Run hook reads it. A run masks the password, finds the
 * host, connects, has the plan confirmed through CommitChanges and makes the dravinctl call. A
 * failed step ends the run, so the snapshot gains a node only after dravinctl has returned an ID
 * for it.
 */
#include "admin/cmd/create_node.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "admin/cmd/helpers.h"
#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/dryrun/dryrun.h"
#include "rigkit/iohelper/select.h"
#include "rigkit/outputv1/node_records.h"
#include "util/dry_run.h"
#include "util/outline/outline.h"

namespace rigkit::admin::cmd {

namespace {

constexpr const char* kCreateNodeShort = "Create a Dravin node on a specific host";

// A raw string keeps line breaks, indentation and quotes exactly as typed, so re-indenting it
// along with the code would change the help text. The password rules told here are enforced by
// CheckCreateNodeFlags, and the two must change together.
constexpr const char* kCreateNodeLong = R"(Create a Dravin node on a specific host

Creates a Dravin node on a registered host by creating its config file and data
directories on the file system. By default the node is also started.

To create a node in the default install directory of a host, start it and set
its root password to "secretpass":

    dravin-admin create-node --host 192.0.2.10 --password secretpass

Instead of --password, the root password may be given in the environment
variable DRAVIN_PASSWORD.

--password must be given when the node will be started, but it may be the
empty string (no password) for demo or testing purposes:

    dravin-admin create-node --host 192.0.2.10 --password ""

With --no-start only the node's files are laid out and its process is not
started. No password may be given then: the node's root password stays unset
until 'dravin-admin change-root-password' sets it.

    dravin-admin create-node --host 192.0.2.10 --no-start

The node's port defaults to 3306; --port changes it:

    dravin-admin create-node --host 192.0.2.10 --password secretpass --port 3307

By default the node's files go into a base install directory named by a
randomly generated UUID inside the host's default install directory. Run
"dravinctl env" on the host to see that directory; the dravin-server rpm and
deb packages set it to /var/lib/dravin.

--base-install-dir puts all of the node's files in the directory given:

    dravin-admin create-node --host 192.0.2.10 --password secretpass --base-install-dir /dravin_node_1

which results in a tree like:

    /dravin_node_1
    ├── dravin.cnf
    ├── data/
    ├── auditlogs/
    ├── plancache/
    └── tracelogs/

A single directory flag moves only that directory:

    dravin-admin create-node --host 192.0.2.10 --password secretpass --datadir /data/dravin_node_1/data

which results in:

    {default install dir}/{base dir}
    ├── dravin.cnf
    ├── auditlogs/
    ├── plancache/
    └── tracelogs/
    /data/dravin_node_1
    └── data/)";

std::string hostHeading(const std::string& hostname) {
  return fmt::format("Rigkit is about to perform the following actions on host {}:", hostname);
}

// A password stays masked in every line written from here on.
void hidePassword(config::Env& env, const util::PflagRequiredString& password) {
  // An empty password has no text to mask, so it is not handed to Hide.
  if (!password.Value().empty()) env.Io->Hide({password.Value()});
}

// Copies the flag values without checking them, since CheckCreateNodeFlags has already settled
// which may go together. Port is passed on even when it is 0, the value the plan text leaves out.
// The designated initializers must follow the order in which CreateNodeArgs declares its fields,
// or the code does not compile.
dravinctl::client::CreateNodeArgs createNodeArgs(const CreateNodeOptions& o) {
  dravinctl::client::CreateNodeArgs a{
      .AuditlogsDir = o.AuditlogsDir.Value(),
      .BaseInstallDir = o.BaseInstallDir.Value(),
      .ConfigPath = o.ConfigPath.Value(),
      .DataDir = o.DataDir.Value(),
      .NoStart = o.NoStart,
      .DisableAutoRestart = o.DisableAutoRestart,
      .PlancacheDir = o.PlancacheDir.Value(),
      .Port = o.Port.Int(),
      .TracelogsDir = o.TracelogsDir.Value(),
      .BindAddress = o.BindAddress.Value(),
  };
  // Given empty is an empty password, which is not the same as none.
  if (o.Password.IsSet()) a.Password = o.Password.Value();
  return a;
}

// Connecting comes before the confirmation, so a host that cannot be reached is reported before
// the operator is asked to agree to anything. The create call itself is made only once
// CommitChanges has succeeded.
Status runCreateNode(config::Env& env, const CreateNodeOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  // Masking covers only what is written afterwards, so it has to come before host selection, the
  // connection and the plan.
  hidePassword(env, o.Password);
  // Without --host the choice is left to SelectHost, whereas register-node refuses to run without
  // the flag.
  auto host = o.Host.empty() ? iohelper::SelectHost(env) : env.Snapshot->LookupHost(o.Host);
  if (!host) return Fail(host.error());
  const std::string& hostname = (*host)->Hostname();
  auto client = host_connector::ConnectPrivilegeClient(ctx, env, *host, Privilege::DravinctlUser);
  if (!client) return Fail(client.error());
  if (Status st = env.Io->CommitChanges(createNodeCommitMessage(hostname, o)); !st) return st;
  auto id = client->CreateNode(ctx, createNodeArgs(o));
  if (!id) return Fail(id.error());
  // Recorded under the ID that dravinctl returned, so the snapshot does not list a node whose
  // creation failed. Output comes last: if writing the record fails, the node has still been
  // created and recorded.
  env.Snapshot->AddNode(*id, hostname);
  outputv1::CreateNode rec;
  rec.DravinID = *id;
  rec.Host = hostname;
  return env.Io->Output(rec);
}

// Takes the same steps as runCreateNode, except that the host must be named and the arguments are
// built before the confirmation, because the plan is rendered from them.
Status runRegisterNode(config::Env& env, const RegisterNodeOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  hidePassword(env, o.Password);
  auto host = env.Snapshot->LookupHost(o.Host);
  if (!host) return Fail(host.error());
  const std::string& hostname = (*host)->Hostname();
  auto client = host_connector::ConnectPrivilegeClient(ctx, env, *host, Privilege::DravinctlUser);
  if (!client) return Fail(client.error());
  // The plan text and the dravinctl call both use this one object, so what the operator confirms
  // is what is sent. For create-node the two are built separately, so a new flag there needs a
  // line in createNodeArgs and another in createNodeCommitMessage.
  const dravinctl::client::RegisterNodeArgs args{
      .ConfigPath = o.ConfigPath,
      .AuditlogsDir = o.AuditlogsDir,
      .DataDir = o.DataDir,
      .PlancacheDir = o.PlancacheDir,
      .TracelogsDir = o.TracelogsDir,
      .Port = o.Port.Int(),
      .PidFile = o.PidFile,
      // An empty password is neither shown nor sent.
      .Password = o.Password.Value(),
      .Force = o.Force,
  };
  std::string plan = util::DryRunMessage(hostHeading(hostname), dryrun::RegisterNodeMessage(args));
  if (Status st = env.Io->CommitChanges(plan); !st) return st;
  auto id = client->RegisterNode(ctx, args);
  if (!id) return Fail(id.error());
  env.Snapshot->AddNode(*id, hostname);
  outputv1::RegisterNode rec;
  rec.DravinID = *id;
  rec.Host = hostname;
  return env.Io->Output(rec);
}

}  // namespace

// The environment variable is folded in first, so a password from DRAVIN_PASSWORD counts like one
// from the flag, and --no-start then fails even when --password was not typed. After the two
// password checks exactly one of the two holds: a password is set, or the node is not started.
// IsSet is tested and not the text, which is why --password "" passes.
Status CheckCreateNodeFlags(CreateNodeOptions& o) {
  if (Status st = FillPasswordFromEnv(o.Password); !st) return st;
  if (o.Password.IsSet() && o.NoStart) {
    return Fail(Error("create-node: setting a Dravin root password may not be used with --no-start"));
  }
  if (!o.Password.IsSet() && !o.NoStart) {
    return Fail(Error("a Dravin root password must be specified. See dravin-admin create-node --help for details"));
  }
  // A node that is not started has no process to restart, so the pair is refused instead of one
  // flag being quietly ignored.
  if (o.NoStart && o.DisableAutoRestart) {
    return Fail(Error("create-node: --disable-auto-restart may not be used with --no-start"));
  }
  return Ok();
}

// A missing password is accepted here, unlike in create-node. The options are taken by non-const
// reference because the password may be filled in from the environment. With both required flags
// missing, the error names --host.
Status CheckRegisterNodeFlags(RegisterNodeOptions& o) {
  if (o.Host.empty()) return Fail(Error("the --host argument is required"));
  if (o.ConfigPath.empty()) return Fail(Error("the --dravin-config argument is required"));
  return FillPasswordFromEnv(o.Password);
}

// Writes the plan from the flags alone, leaving out what was not given. For example, port 3307,
// data directory /data and a password give "create-node --port 3307 --datadir /data --password"
// followed by the mask.
std::string createNodeCommitMessage(const std::string& hostname, const CreateNodeOptions& o) {
  std::string line = "create-node";
  // Each word brings its own leading space, so the line needs no trimming whichever flags are
  // present.
  auto add = [&line](std::string_view word) {
    line += ' ';
    line += word;
  };
  // Port 0 stands for a port that was not given, so no --port is shown for it.
  if (o.Port.Int() != 0) {
    add("--port");
    add(std::to_string(o.Port.Int()));
  }
  // Only the first entry spells out std::pair: it fixes the element type, and the braced entries
  // after it convert to that type. An entry moved to the front must therefore name it too. The
  // order of the list is the order in the shown line.
  for (const auto& [flag, value] : {std::pair{"--bind-address", &o.BindAddress},
                                    {"--auditlogsdir", &o.AuditlogsDir},
                                    {"--base-install-dir", &o.BaseInstallDir},
                                    {"--dravin-config", &o.ConfigPath},
                                    {"--datadir", &o.DataDir},
                                    {"--plancachedir", &o.PlancacheDir},
                                    {"--tracelogsdir", &o.TracelogsDir}}) {
    // An empty value is not sent, so it is not shown either.
    if (value->Value().empty()) continue;
    add(flag);
    add(value->Value());
  }
  if (o.NoStart) add("--no-start");
  if (o.DisableAutoRestart) add("--disable-auto-restart");
  // The constant mask goes into the line and the value does not, so the plan text stays free of
  // the password without relying on Hide.
  if (o.Password.IsSet()) {
    add("--password");
    add(dryrun::kMaskedPassword);
  }
  return util::DryRunMessage(hostHeading(hostname),
                             util::outline::Outline(fmt::format("Run 'dravinctl {}'", line)));
}

// The flags write straight into the fields of *o, so that object has to outlive this function.
// Both hooks hold a share of it, and Run also holds one of env. Run counts on PreRun having gone
// first, since that is where a password from the environment is filled in.
std::unique_ptr<rigkit::cmd::Command> CreateNode(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("create-node", kCreateNodeShort, kCreateNodeLong);
  auto o = std::make_shared<CreateNodeOptions>();
  auto& app = cmd->App();
  app.add_option("--host", o->Host, "where to create the node");
  app.add_flag("--no-start", o->NoStart, "don't start the node");
  app.add_flag("--disable-auto-restart", o->DisableAutoRestart, "disable automatic restarting of dravind on error");
  AddValueFlag(*cmd, "-p,--password", o->Password, "the password");
  AddValueFlag(*cmd, "-P,--port", o->Port, "the port");
  AddValueFlag(*cmd, "--bind-address", o->BindAddress, "the bind address");
  AddValueFlag(*cmd, "--base-install-dir", o->BaseInstallDir,
               "absolute path to the base install directory on the target host");
  AddValueFlag(*cmd, "--dravin-config", o->ConfigPath,
               "absolute path to the Dravin config file path on the target host");
  AddValueFlag(*cmd, "--auditlogsdir", o->AuditlogsDir, "absolute path to the auditlogs dir on the target host");
  AddValueFlag(*cmd, "--datadir", o->DataDir, "absolute path to the data dir on the target host");
  AddValueFlag(*cmd, "--plancachedir", o->PlancacheDir, "absolute path to the plancache dir on the target host");
  AddValueFlag(*cmd, "--tracelogsdir", o->TracelogsDir, "absolute path to the tracelogs dir on the target host");
  cmd->PreRun = [o]() { return CheckCreateNodeFlags(*o); };
  cmd->Run = [env, o]() { return runCreateNode(*env, *o); };
  return cmd;
}

// The path flags bind to plain strings, which cannot tell an empty value from a flag left out.
// CheckRegisterNodeFlags treats both as missing for --host and --dravin-config.
std::unique_ptr<rigkit::cmd::Command> RegisterNode(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("register-node",
                        "Register an existing Dravin node on a specific host so it can be managed by dravin-admin "
                        "and dravinctl");
  auto o = std::make_shared<RegisterNodeOptions>();
  auto& app = cmd->App();
  app.add_option("--host", o->Host, "Host of the Dravin node to be registered");
  app.add_option("--dravin-config", o->ConfigPath, "Path to the Dravin config file path of the node");
  app.add_option("--auditlogsdir", o->AuditlogsDir,
                 "Path to the auditlogsdir of the node, if not already specified in the Dravin config file)");
  app.add_option("--datadir", o->DataDir,
                 "Path to the datadir of the node, if not already specified in the Dravin config file");
  app.add_option("--plancachedir", o->PlancacheDir,
                 "Path to the plancachedir of the node, if not already specified in the Dravin config file");
  app.add_option("--tracelogsdir", o->TracelogsDir,
                 "Path to the tracelogsdir of the node, if not already specified in the Dravin config file");
  AddValueFlag(*cmd, "-P,--port", o->Port,
               "The node's current port, if not already specified in the Dravin config file");
  app.add_option("--pid-file", o->PidFile,
                 "Path to the current pid file of the node, if not already specified in the Dravin config file");
  AddValueFlag(*cmd, "-p,--password", o->Password, "The current Dravin root password for the node");
  // Force is only passed on to dravinctl. Nothing on this side is skipped for it, and the plan
  // still goes through CommitChanges.
  app.add_flag("--force", o->Force,
               "Skip safety checks that require the node be online (e.g., password is correct). Use this flag to "
               "register an offline node.");
  cmd->PreRun = [o]() { return CheckRegisterNodeFlags(*o); };
  cmd->Run = [env, o]() { return runRegisterNode(*env, *o); };
  return cmd;
}

}  // namespace rigkit::admin::cmd
