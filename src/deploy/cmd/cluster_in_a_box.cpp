// dravin-deploy cluster-in-a-box: the machine it runs on as the only host,
// a master aggregator and a leaf on it, each step undone when a later one
// fails.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "deploy/cmd/setup_cluster.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/dravinctl_config.h"
#include "rigkit/system/local_fs.h"
#include "rigkit/system/registration.h"
#include "util/cpu/cpu.h"
#include "util/dry_run.h"
#include "util/path.h"
#include "util/pflag_cli11.h"
#include "util/user_info.h"

namespace rigkit::deploy::cmd {

using config::connection_manager::Privilege;

namespace {

constexpr const char* kLocalAddress = "127.0.0.1";
// The long help and getLocalHostCommitMessage spell both ports out as text, so a change here must
// be made there too.
constexpr int kMasterPort = 3306;
constexpr int kLeafPort = 3307;
constexpr std::int64_t kCreateNodeTimeout = 60;

std::string longHelp() {
  return "Deploy a Dravin cluster locally\n"
         "\n"
         "dravin-deploy cluster-in-a-box conveniently runs various dravin-rigkit-config,\n"
         "dravin-deploy and dravin-admin commands as a single command to produce a simple\n"
         "Dravin configuration (a master aggregator and a leaf node) that can be connected\n"
         "to and queried. This Dravin \"cluster\" is meant for testing purposes only. To\n"
         "set up a cluster on more than one machine, use 'dravin-deploy setup-cluster'.\n"
         "\n"
         "Example usages:\n"
         "\n"
         "    dravin-deploy cluster-in-a-box\n"
         "\n"
         "This installs the latest released version of dravin-server on the local machine\n"
         "and deploys a master aggregator on port 3306 and a leaf node on port 3307.\n"
         "\n"
         "Another released version of dravin-server, or the path to a dravin-server\n"
         "package, can be given:\n"
         "\n"
         "    dravin-deploy cluster-in-a-box --version 6.7.0\n"
         "    dravin-deploy cluster-in-a-box --file-path path/to/dravin-server.deb\n"
         "    dravin-deploy cluster-in-a-box --file-path path/to/dravin-server.rpm";
}

// The root password of both nodes: DRAVIN_PASSWORD when it is defined, even
// empty, else the empty one.
std::string rootPassword() { return LookupProcessEnv("DRAVIN_PASSWORD").value_or(""); }

// What one step leaves behind. `undo` can be set although `status` is an error, when the step had
// already changed something before it failed, so the caller must append it before looking at the
// status. It is null when the step has nothing to take back.
struct Step {
  Rollback undo;
  Status status;
};

// Checks the host against the registered ones, registers it, then sets how commands on it gain
// privilege. Failures up to the registration return no undo; later ones do.
Step RegisterLocalHost(config::Env& env, const HostRegistrar& registrar, const system::HostPtr& host, bool tar) {
  const Context& ctx = env.BackgroundCtx;
  auto checked = system::CheckNewHost(ctx, *env.Io, env.Exec, env.Parallelism, host, env.State->Read());
  if (!checked) return {nullptr, Fail(checked.error())};
  if (auto r = registrar.RegisterHost(env, *checked); !r) return {nullptr, Fail(r.error())};
  // The state is read again after the registration, so that the snapshot is built from the host
  // list as it now stands.
  env.Snapshot = cluster::LoadSnapshotFromDisk(*env.Fs, env.Paths.CacheFilePath, env.Io, env.ConnectionManager,
                                               env.State->Read(), env.Parallelism);
  config::Env* e = &env;
  // The undo holds a plain pointer to env and a reference to the registrar, so both must outlive
  // the rollback stack. They do in clusterInABox, where they are parameters and the stack is a
  // local. The host is captured by value.
  Rollback undo = [e, &registrar, host](const Context& undoCtx) -> Status {
    auto& io = *e->Io;
    (void)io.Spin("Unregistering hosts");
    if (auto st = registrar.UnregisterHosts(undoCtx, *e, {host}); !st) {
      (void)io.Fail("Failed to unregister hosts");
      return st;
    }
    (void)io.Succeed("Unregistered hosts");
    return Ok();
  };
  std::shared_ptr<io::Manager> iop = env.Io;
  // The prompt owns a share of the io manager, so it stays valid even if it is kept beyond this
  // call.
  auto prompt = [iop](std::string_view text) { return iop->PromptPassword(text); };
  // A tar install goes under the user's home directory and asks for no privilege; deb and rpm
  // packages are installed as root.
  if (auto st = env.ConnectionManager->SetPrivilege(ctx, host, tar ? Privilege::None : Privilege::Root, prompt); !st) {
    return {undo, st};
  }
  return {undo, Ok()};
}

Step InstallDravinLocal(config::Env& env, const SetupCommands& lowlevel, const system::HostPtr& host,
                        const SetupPackage& pkg) {
  auto& io = *env.Io;
  const Context& ctx = env.BackgroundCtx;
  const auto& meta = pkg.meta;
  constexpr const char* kChecking = "Checking system for existing Dravin packages";
  (void)io.Spin(kChecking);
  // Only packages of the chosen type are listed, so one installed in another format does not count
  // as present.
  auto listed = lowlevel.Packages().GetInstalledPackages(ctx, env, {host}, meta.Type);
  if (!listed) {
    (void)io.Fail(kChecking);
    return {nullptr, Fail(listed.error())};
  }
  bool already = false;
  if (auto it = listed->find(host->ID()); it != listed->end()) {
    for (const auto& p : it->second) {
      if (!samePackage(p, meta)) continue;
      // The wanted package is there but another version is the active one. Installing again would
      // not change that, so the step fails instead of carrying on with the wrong server.
      if (!p.Active) {
        (void)io.Fail(kChecking);
        return {nullptr, Fail(Errorf("Package {} is already installed but is not the default/active version of "
                                     "dravin-server",
                                     p.Name))};
      }
      already = true;
    }
  }
  if (already) {
    (void)io.Succeed(fmt::format("Dravin {} already installed", meta.Version));
    // The undo does nothing, because this run did not install the package and a later failure must
    // not remove it.
    return {[](const Context&) { return Ok(); }, Ok()};
  }
  (void)io.Spin(fmt::format("Installing Dravin {} locally from {}", meta.Version, pkg.path));
  if (auto st = lowlevel.Packages().Install(ctx, env, host, meta.Type, pkg.path); !st) {
    (void)io.Fail(fmt::format("Failed to install Dravin {} locally from {}", meta.Version, pkg.path));
    return {nullptr, st};
  }
  (void)io.Succeed(fmt::format("Installed Dravin {} locally", meta.Version));
  config::Env* e = &env;
  const UninstallCommands* removals = &lowlevel.Removals();
  // `meta` is copied into the closure, since the reference above points into the caller's package.
  // The env and the removals are held by pointer and must outlive the rollback.
  return {[e, removals, host, meta](const Context& c) -> Status {
            (void)e->Io->Spin(fmt::format("Uninstalling Dravin {}", meta.Version));
            return removals->UninstallOne(c, *e, host, meta.Type, meta.Version);
          },
          Ok()};
}

Step BootstrapClusterLocal(config::Env& env, const system::HostPtr& host, const std::string& password) {
  auto& io = *env.Io;
  const Context& ctx = env.BackgroundCtx;
  auto ctl = setupClient(ctx, env, host, "could not resolve dravinctl paths");
  if (!ctl) return {nullptr, Fail(ctl.error())};
  auto nodes = ctl->ListNodes(ctx);
  if (!nodes) return {nullptr, Fail(nodes.error())};
  // The host must hold no nodes at the start. The undo below relies on this, as it removes
  // whatever nodes it finds.
  if (!nodes->empty()) {
    return {nullptr,
            Fail(Error("Dravin nodes already exist on this host. To view them, run 'dravin-admin list-nodes'. To "
                       "remove them, run 'dravin-admin stop-node --all' then 'dravin-admin delete-node --all'"))};
  }
  // The undo outlives this function and its `ctl`, so it gets a shared copy of the client.
  auto client = std::make_shared<dravinctl::client::Client>(*ctl);
  Rollback undo = [client](const Context& c) -> Status {
    // Lists the nodes anew instead of remembering IDs, so a node left by a CreateNode call that
    // reported an error is removed too if it is listed. Each is stopped before it is deleted, and
    // the first failure ends the undo.
    auto listed = client->ListNodes(c);
    if (!listed) return Fail(listed.error());
    for (const auto& n : *listed) {
      if (auto st = client->StopNode(c, {.DravinIDs = {n.DravinID}}); !st) return st;
      if (auto st = client->DeleteNode(c, {.DravinIDs = {n.DravinID}}); !st) return st;
    }
    return Ok();
  };

  (void)io.Spin("Deploying master aggregator");
  auto master = ctl->CreateNode(ctx, {.Password = password, .Port = kMasterPort, .Timeout = kCreateNodeTimeout});
  if (!master) {
    (void)io.Fail("Failed to deploy master aggregator");
    return {undo, Fail(master.error())};
  }
  // CreateNode returned the new node's ID, which selects the node to turn into the master
  // aggregator. This comes before the leaf, since a leaf can only be added to a cluster that has
  // one.
  if (auto st = ctl->BootstrapAggregator(ctx, {.Host = kLocalAddress, .DravinID = *master}); !st) {
    (void)io.Fail("Failed to deploy master aggregator");
    return {undo, st};
  }
  (void)io.Succeed(fmt::format("Deployed master aggregator on port {}", kMasterPort));

  (void)io.Spin("Deploying leaf node");
  auto leaf = ctl->CreateNode(ctx, {.Password = password, .Port = kLeafPort, .Timeout = kCreateNodeTimeout});
  // Creating the leaf and adding it share one status: AddLeaf runs only if the node was created,
  // and either error takes the same path below.
  Status added = leaf ? ctl->AddLeaf(ctx, {.Host = kLocalAddress, .Port = kLeafPort, .Password = password})
                      : Fail(leaf.error());
  if (!added) {
    (void)io.Fail("Failed to deploy leaf node");
    return {undo, added};
  }
  (void)io.Succeed(fmt::format("Deployed leaf node on port {}", kLeafPort));

  (void)io.Spin("Setting default_partitions_per_leaf");
  auto conn = env.ConnectionManager->Connection(host);
  // A failed connection becomes a failed count, so both are reported in one place. The connection
  // is dereferenced only when it exists.
  auto cores = conn ? util::cpu::CountCores(ctx, (*conn)->Commander()) : Result<int>(Fail(conn.error()));
  if (!cores) {
    (void)io.Fail("Failed to count cpu cores while setting default_partitions_per_leaf");
    return {undo, Fail(cores.error())};
  }
  // Set on the master aggregator by its ID, with the core count as text: 8 cores give the value
  // "8".
  if (auto st = ctl->UpdateConfig(ctx, {.DravinIDs = {*master},
                                        .Key = "default_partitions_per_leaf",
                                        .Value = std::to_string(*cores),
                                        .Global = true});
      !st) {
    (void)io.Fail("Failed to set default_partitions_per_leaf");
    return {undo, st};
  }
  (void)io.Succeed(fmt::format("Set default_partitions_per_leaf = {}", *cores));
  return {undo, Ok()};
}

SetupOutcome clusterInABox(config::Env& env, const SetupCommands& lowlevel, const ClusterInABoxOptions& o) {
  // Each step below appends its undo here, and failures leave through the `rollback` lambda, which
  // runs the stack and returns the original error along with any from the rollback. Before the
  // first step the stack is empty.
  RollbackStack stack(*env.Io);
  const Context& ctx = env.BackgroundCtx;
  auto rollback = [&](const Error& err) -> SetupOutcome {
    auto r = stack.RollbackWithError(ctx, err);
    return {std::move(r.setup), std::move(r.rollback)};
  };
  system::HostList registered = env.State->Read();
  system::pkg::TypePtr forced = o.ForcePackageFormat.PackageManager();
  const bool tar = forced && forced->EQ(*system::pkg::Tar());

  // Only an empty registration is accepted, so the command never builds on hosts that were
  // registered earlier.
  if (!registered.empty()) {
    return rollback(Error("registered hosts already exist in Dravin Rigkit. To view them, run 'dravin-rigkit-config "
                          "list-hosts.' To remove them, run 'dravin-rigkit-config unregister-host'"));
  }
  std::string tarDir;
  if (tar) {
    auto info = util::GetCurrentUserInfo();
    auto user = util::UserInfoToUser(&info);
    if (!user) return rollback(user.error());
    // For a home directory of /home/user this gives /home/user/dravin. For other formats tarDir
    // stays empty.
    tarDir = util::JoinPath(user->HomeDir, "dravin");
  }
  system::HostPtr host = system::NewLocalHost(kLocalAddress, "", "", tarDir, "");

  const std::string password = rootPassword();
  // Registered before any step runs, so that later output cannot show the password.
  if (!password.empty()) env.Io->Hide({password});

  // ChooseSetupPackage fills this in. It is declared before the guard because locals are destroyed
  // in reverse order, so it still exists when the guard is destroyed on return.
  std::function<void()> cleanup;
  RunOnReturn removeDownload{cleanup};
  auto pkg = ChooseSetupPackage(env, lowlevel.Packages(), o.Version, o.FilePath.Path(), forced, {host},
                                getLocalHostCommitMessage, cleanup);
  if (!pkg) return rollback(pkg.error());

  auto reg = RegisterLocalHost(env, lowlevel, host, tar);
  // Appended before the status check: if setting the privilege failed, the host is already
  // registered and must be unregistered.
  stack.Append(reg.undo);
  if (!reg.status) return rollback(reg.status.error());

  // A bare line of text would break output meant for programs, so only the human format gets it.
  if (env.Io->GetFormat() == io::output::Format::Human) (void)env.Io->Writef("Installing Dravin locally...\n");
  auto installed = InstallDravinLocal(env, lowlevel, host, *pkg);
  stack.Append(installed.undo);
  if (!installed.status) return rollback(installed.status.error());

  auto built = BootstrapClusterLocal(env, host, password);
  stack.Append(built.undo);
  if (!built.status) return rollback(built.status.error());
  return {};
}

}  // namespace

std::string getLocalHostCommitMessage(const std::string& version) {
  return util::DryRunMessage("dravin-deploy will perform the following actions:",
                             util::outline::Outline(fmt::format("Install dravin-server {} locally", version),
                                                    "Deploy a master aggregator on port 3306",
                                                    "Deploy a leaf node on port 3307"));
}

std::unique_ptr<rigkit::cmd::Command> ClusterInABox(std::shared_ptr<config::Env> env,
                                                    std::shared_ptr<const SetupCommands> lowlevel) {
  auto cmd = std::make_unique<rigkit::cmd::Command>("cluster-in-a-box", "Deploy a Dravin cluster locally", longHelp());
  // Shared because parsing happens after this function returns: the options write into this
  // object, and the PreRun and Run closures keep it alive and read it.
  auto o = std::make_shared<ClusterInABoxOptions>();
  CLI::App& app = cmd->App();
  util::AddPflag(app, "--file-path", o->FilePath, "The dravin-server package to install");
  util::AddPflag(app, "--version", o->Version, "The version of dravin-server to install")->default_str("");
  util::AddPflag(app, "--force-package-format", o->ForcePackageFormat,
                 "Specify 'deb' or 'rpm' package format. Required if you have both package managers installed.");
  cmd->PreRun = [o]() -> Status {
    // Each flag names the package in its own way, so only one may be given. A --file-path given as
    // empty text counts as not given.
    if (o->Version.IsSet() && !o->FilePath.Path().empty()) {
      return Fail(Error("the --version and --file-path arguments cannot be used together"));
    }
    return Ok();
  };
  // The closure shares ownership of env and the commands, which keeps them alive for the undos
  // that hold only pointers to them.
  cmd->Run = [env, lowlevel, o]() -> Status { return ReportSetupOutcome(*env, clusterInABox(*env, *lowlevel, *o)); };
  return cmd;
}

}  // namespace rigkit::deploy::cmd
