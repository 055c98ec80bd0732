// The flag road of setup-cluster: register, confirm (downloading a release
// when no package file is given), install, then build the cluster.
#include <atomic>
#include <mutex>

#include <fmt/core.h>

#include "deploy/cmd/setup_cluster.h"
#include "io/manager.h"
#include "rigkit/cluster/cluster_ops.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/package_utils/install.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/dravinctl_config.h"
#include "rigkit/system/local_fs.h"
#include "util/channel.h"
#include "util/dry_run.h"
#include "util/parallel.h"
#include "util/path.h"
#include "util/string_set.h"

namespace rigkit::deploy::cmd {

namespace {

using dravin::role::Role;

// Takes the place of the detection error in ChooseSetupPackage, because only the user can settle
// the choice, by naming a format.
constexpr const char* kBothManagers =
    "both dpkg and rpm package managers found on the system. Please re-run the command with "
    "--force-package-format specifying which package format to use";
// Passed with every node creation on this road, so the master, the aggregators and the leaves get
// the same limit.
constexpr std::int64_t kCreateNodeTimeout = 60;

// Guards free text that would otherwise mix with the records of a machine-readable format.
bool human(config::Env& env) { return env.Io->GetFormat() == io::output::Format::Human; }

}  // namespace

// Uses the connection the manager already holds and does not open one, so the host must have been
// connected before, as registration does. The paths of dravinctl are looked up on that host
// through the connection's own file system and commander. The callback lets the client hand
// strings to the I/O manager for hiding.
Result<dravinctl::client::Client> setupClient(const Context& ctx, config::Env& env, const system::HostPtr& host,
                                              const char* wrapPaths) {
  auto conn = env.ConnectionManager->Connection(host);
  if (!conn) return Fail(conn.error());
  system::ConnectionContextFs fs((*conn)->Fs());
  auto [paths, st] = system::DravinctlConfig(ctx, fs, (*conn)->Commander(), *host, env.ConnectionManager->DravinctlPaths());
  if (!st) return Fail(Wrap(st.error(), wrapPaths));
  std::shared_ptr<io::Manager> io = env.Io;
  return dravinctl::client::Client::New(**conn, {paths.BinaryPath, paths.ConfigPath},
                                        [io](const std::vector<std::string>& s) { io->Hide(s); });
}

// For a tar package listed as /opt/pkgs/foo-1.2, the base name foo-1.2 is compared with the name
// in the metadata. For other formats only an exact match counts. The type must be set, since it is
// dereferenced whenever the names differ.
bool samePackage(const system::PackageInfo& p, const system::pkg::Metadata& meta) {
  if (p.Name == meta.Name) return true;
  return meta.Type->EQ(*system::pkg::Tar()) && util::BaseName(p.Name) == meta.Name;
}

// The hosts of one role each, in registry order.
SetupRoleMap buildRoleMap(const system::HostList& hosts, const SetupHosts& given) {
  // Master stays null if no registered host has the given name. Callers that build the cluster
  // dereference it, so they depend on the master being among the registered hosts.
  SetupRoleMap roles;
  auto named = [](const std::vector<SSHHostInfo>& list, const std::string& name) {
    for (const auto& h : list) {
      if (h.Hostname == name) return true;
    }
    return false;
  };
  for (const auto& h : hosts) {
    // The first matching role wins, in the order master, aggregator, leaf: a host named both as
    // aggregator and leaf becomes an aggregator only. A registered host that was not named gets no
    // role.
    if (h->Hostname() == given.Master.Hostname) {
      roles.Master = h;
    } else if (named(given.Aggregators, h->Hostname())) {
      roles.Aggregators.push_back(h);
    } else if (named(given.Leaves, h->Hostname())) {
      roles.Leaves.push_back(h);
    }
  }
  return roles;
}

// Builds the text the user confirms before anything is installed. Hosts are listed as master,
// aggregators, leaves, whatever their order in the registry.
std::string getMultiHostCommitMessage(const std::string& version, const SetupClusterOptions& o,
                                      const SetupRoleMap& roles) {
  using util::outline::Item;
  std::vector<Item> items;
  std::vector<Item> hosts;
  if (roles.Master) hosts.emplace_back(roles.Master->Hostname());
  for (const auto& h : roles.Aggregators) hosts.emplace_back(h->Hostname());
  for (const auto& h : roles.Leaves) hosts.emplace_back(h->Hostname());
  items.emplace_back(fmt::format("Install dravin-server {} on hosts", version));
  items.emplace_back(hosts);

  std::vector<Item> ha;
  if (o.HighAvailability) ha.emplace_back("Enable high availability mode");
  items.emplace_back(
      fmt::format("Deploy a master aggregator on {}:{}", roles.Master ? roles.Master->Hostname() : "", o.Port));
  if (!ha.empty()) items.emplace_back(ha);

  auto places = [&o](const system::HostList& list) {
    std::vector<Item> out;
    for (const auto& h : list) out.emplace_back(fmt::format("{}:{}", h->Hostname(), o.Port));
    return out;
  };
  // One aggregator gives a single line, such as "Deploy a child aggregator on h2:3306"; two or
  // more give a heading with a list of host and port pairs; none gives no line at all. Leaves
  // follow the same pattern.
  if (roles.Aggregators.size() == 1) {
    items.emplace_back(fmt::format("Deploy a child aggregator on {}:{}", roles.Aggregators[0]->Hostname(), o.Port));
  } else if (roles.Aggregators.size() > 1) {
    items.emplace_back("Deploy child aggregators on");
    items.emplace_back(places(roles.Aggregators));
  }
  if (roles.Leaves.size() == 1) {
    items.emplace_back(fmt::format("Deploy a leaf node on {}:{}", roles.Leaves[0]->Hostname(), o.Port));
  } else if (roles.Leaves.size() > 1) {
    items.emplace_back("Deploy leaf nodes on");
    items.emplace_back(places(roles.Leaves));
  }
  items.emplace_back("Set Dravin root password on all nodes");
  return util::DryRunMessage("dravin-deploy will perform the following actions:", util::outline::Tree(items));
}

// Both ways ask for confirmation with the version in the plan, but at different points: a given
// file is inspected first to learn its version, while a release is only resolved first and
// downloaded after the user agrees.
Result<SetupPackage> ChooseSetupPackage(config::Env& env, const InstallCommands& packages,
                                        const ostrel::ReleaseSpec& version, const std::string& filePath,
                                        const system::pkg::TypePtr& forced, const system::HostList& detectOn,
                                        const std::function<std::string(const std::string&)>& plan,
                                        std::function<void()>& cleanup) {
  auto& io = *env.Io;
  const Context& ctx = env.BackgroundCtx;
  // On this path cleanup is never set, so the user's own file is left in place when the setup
  // ends.
  if (!filePath.empty()) {
    auto meta = packages.InspectPackageFile(env, filePath);
    if (!meta) return Fail(meta.error());
    if (auto st = io.CommitChanges(plan(meta->Version)); !st) return Fail(st.error());
    return SetupPackage{filePath, *meta};
  }
  const std::string release = version.IsSet() ? version.String() : "latest";
  system::pkg::TypePtr type = forced;
  // The format must be settled before the version is resolved, because both the resolution and the
  // download depend on it. A forced format skips the detection on the hosts.
  if (!type) {
    auto detected = packages.DetectPackageManager(ctx, env, detectOn);
    if (!detected) {
      // The message is searched for as a substring, so the case is still recognised when other
      // text has been wrapped around it.
      if (detected.error().What().find(system::pkg::ErrMultiplePackageManagers.What()) != std::string::npos) {
        return Fail(Error(kBothManagers));
      }
      return Fail(detected.error());
    }
    type = *detected;
  }
  auto spec = ostrel::ResolveServerVersion(ctx, env.Downloader, release, type);
  if (!spec) return Fail(spec.error());
  const std::string shown = package_utils::FormatVersion(version, *spec);
  // A refusal returns here as an error, before anything is downloaded and with cleanup still
  // empty.
  if (auto st = io.CommitChanges(plan(shown)); !st) return Fail(st.error());

  (void)io.Spin(fmt::format("Downloading dravin-server {}", shown));
  auto file = ostrel::DownloadServer(ctx, io, *env.Fs, release, type, env.Downloader);
  if (!file) {
    (void)io.Fail(fmt::format("Failed to download dravin-server {}", shown));
    return Fail(file.error());
  }
  // Handed over before the file is inspected, so a download whose metadata can't be read is
  // removed as well.
  cleanup = file->Cleanup;
  (void)io.Succeed(fmt::format("Downloaded dravin-server {}", shown));
  auto meta = packages.InspectPackageFile(env, file->Path);
  if (!meta) return Fail(meta.error());
  return SetupPackage{file->Path, *meta};
}

// Takes errors while the units run and requests a stop at the first one. With errors A then B, the
// stop follows A, but B replaces it in kept and is what the caller gets.
Status runCreateUnits(config::Env& env, std::vector<util::ParallelWorkUnit> units,
                      const util::Channel<Error>& errors) {
  auto cancel = std::make_shared<std::stop_source>();
  auto done = util::ParallelExecuteWithCancel(env.BackgroundCtx, env.Parallelism, std::move(units), cancel->get_token());
  std::optional<Error> kept;
  bool cancelled = false;
  // Waits for an error or for the end of the executor, whichever comes first. The end can arrive
  // while errors are still queued, which is why the queue is emptied once more afterwards.
  while (auto err = errors.Receive(done.Token())) {
    kept = std::move(*err);
    if (!cancelled) {
      cancel->request_stop();
      cancelled = true;
    }
  }
  // Every unit has sent before the executor reports the end.
  while (auto err = errors.TryReceive()) kept = std::move(*err);
  // A kept error is reported ahead of skipped units, since the skips are then just the result of
  // the stop requested above.
  if (kept) return Fail(*kept);
  // Only a kept error cancels on its own, so a skip here is an interrupt:
  // the nodes never created must not pass for done.
  if (auto why = done.Skipped(); !why) return Fail(Errorf("aborting ({})", why.error().What()));
  return Ok();
}

namespace {

// The plan callback holds references to the options and roles; it is called only while
// ChooseSetupPackage runs, so both outlive it.
Result<SetupPackage> PromptUserMultiHosts(config::Env& env, const SetupCommands& lowlevel,
                                          const SetupClusterOptions& o, const system::HostList& hosts,
                                          const SetupRoleMap& roles, std::function<void()>& cleanup) {
  return ChooseSetupPackage(
      env, lowlevel.Packages(), o.Version, o.FilePath.Path(), o.ForcePackageFormat.PackageManager(), hosts,
      [&o, &roles](const std::string& version) { return getMultiHostCommitMessage(version, o, roles); }, cleanup);
}

// An undo may come with a failed status, for a step that stopped half-way. It is null when the
// step failed before it changed anything on the hosts.
struct StepResult {
  Rollback undo;
  Status status;
};

// Notes which hosts already have the package, then installs in parallel. That record serves twice:
// the install units receive it, and the undo uses it to leave alone what was there before this
// run.
StepResult InstallDravinMultiHosts(config::Env& env, const SetupCommands& lowlevel, const system::HostList& hosts,
                                   const SetupPackage& pkg) {
  auto& io = *env.Io;
  const Context& ctx = env.BackgroundCtx;
  const auto& packages = lowlevel.Packages();
  const auto& meta = pkg.meta;
  constexpr const char* kChecking = "Checking hosts for existing Dravin packages";
  if (human(env)) (void)io.Writef("Installing Dravin on all hosts...\n");

  (void)io.Spin(kChecking);
  auto listed = packages.GetInstalledPackages(ctx, env, hosts, meta.Type);
  if (!listed) {
    (void)io.Fail(kChecking);
    return {nullptr, Fail(listed.error())};
  }
  // Walked in registry order, so of several hosts with an inactive copy the
  // first registered is named.
  auto installed = std::make_shared<package_utils::InstalledNames>();
  for (const auto& host : hosts) {
    auto it = listed->find(host->ID());
    if (it == listed->end()) continue;
    for (const auto& p : it->second) {
      if (!samePackage(p, meta)) continue;
      // An inactive copy ends the step before any install, so no undo is needed.
      if (!p.Active) {
        (void)io.Fail(kChecking);
        return {nullptr,
                Fail(Errorf("Package {} is already installed on host {} but is not the default/active version of "
                            "dravin-server",
                            p.Name, host->ID()))};
      }
      // The set is created at the host's first match and reused after that. The metadata name is
      // stored and not p.Name, which for a tar package is a path, because the undo looks up the
      // metadata name.
      installed->try_emplace(host->ID(), util::NewStringSet()).first->second.Add(meta.Name);
    }
  }

  config::Env* e = &env;
  const UninstallCommands* removals = &lowlevel.Removals();
  const InstallCommands* pk = &packages;
  // Runs after this function has returned, so hosts and metadata are copied and the record is
  // shared; env and the command sets are held by pointer and must outlive the rollback stack. If
  // h1 had the package before, h2 received it and h3 failed without it, only h2 is uninstalled.
  Rollback undo = [e, removals, pk, hosts, meta, installed](const Context& c) -> Status {
    auto& io = *e->Io;
    for (const auto& host : hosts) {
      auto kept = installed->find(host->ID());
      if (kept != installed->end() && kept->second.Has(meta.Name)) continue;
      // Asks the host afresh, since a failed or skipped install may have left nothing to remove.
      auto now = pk->GetInstalledPackages(c, *e, {host}, meta.Type);
      if (!now) return Fail(now.error());
      auto it = now->find(host->ID());
      if (it == now->end()) continue;
      for (const auto& p : it->second) {
        if (!samePackage(p, meta)) continue;
        const std::string text = fmt::format("Uninstalling Dravin {} on {}", meta.Version, host->Hostname());
        (void)io.Spin(text);
        // A failed uninstall ends the undo, and the hosts after this one are not visited.
        if (auto st = removals->UninstallOne(c, *e, host, meta.Type, meta.Version); !st) {
          (void)io.Fail(fmt::format("Failed to uninstall Dravin {} on {}", meta.Version, host->Hostname()));
          return st;
        }
        (void)io.Succeed(text);
      }
    }
    return Ok();
  };

  util::Channel<package_utils::InstallReport> reports;
  auto installer = [pk](const Context& c, config::Env& en, const system::HostPtr& h, const system::pkg::TypePtr& t,
                        const std::string& p) { return pk->Install(c, en, h, t, p); };
  std::vector<util::ParallelWorkUnit> units;
  units.reserve(hosts.size());
  for (const auto& host : hosts) {
    // The units get a plain pointer to the record, which the shared pointer in this function keeps
    // alive while they run.
    units.push_back(package_utils::InstallHelper(env, host, meta, installer, reports, installed.get(), pkg.path));
  }
  auto done = util::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units));
  if (auto st = package_utils::PrintInstallReports(env, meta, reports, done, static_cast<int>(hosts.size())); !st) {
    (void)io.Fail(fmt::format("Failed to install Dravin {} on some host", meta.Version));
    // The undo is returned with the failure because other hosts may have received the package
    // already.
    return {undo, st};
  }
  return {undo, Ok()};
}

// Creates one node per host, in parallel; each new node is recorded in the
// snapshot under one lock.
Status parallelCreateNodes(config::Env& env, const system::HostList& hosts, int port, const std::string& password) {
  util::Channel<Error> errors;
  std::mutex snapshotLock;
  std::vector<util::ParallelWorkUnit> units;
  units.reserve(hosts.size());
  for (const auto& host : hosts) {
    // Each unit creates its node with its own context and takes the lock only to record it, so
    // creations on different hosts can overlap. An empty host list gives no units and succeeds.
    units.push_back([&env, &snapshotLock, errors, host, port, password](const Context& c) {
      auto client = setupClient(c, env, host, "could not resolve dravinctl path");
      if (!client) {
        errors.Send(client.error());
        return;
      }
      auto id = client->CreateNode(c, {.Password = password, .Port = port, .Timeout = kCreateNodeTimeout});
      if (!id) {
        errors.Send(id.error());
        return;
      }
      std::lock_guard lock(snapshotLock);
      env.Snapshot->AddNode(*id, host->Hostname());
    });
  }
  return runCreateUnits(env, std::move(units), errors);
}

// Deletes the nodes one at a time and ends at the first failure. The rollback stops the cluster
// before calling this.
Status deleteAllNodes(const Context& ctx, config::Env& env) {
  auto& io = *env.Io;
  auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
  if (!listed) return listed;
  (void)io.Spin("Deleting Dravin nodes");
  for (const auto& n : nodes) {
    auto client = setupClient(ctx, env, n.Host, "could not resolve dravinctl path");
    // A client that can't be set up becomes the same kind of status as a failed deletion, so both
    // are reported in one place.
    Status st = client ? client->DeleteNode(ctx, {.DravinIDs = {n.DravinID}}) : Fail(client.error());
    if (!st) {
      (void)io.Fail("Failed to delete Dravin node");
      return st;
    }
  }
  (void)io.Succeed("Deleted Dravin nodes");
  return Ok();
}

// Builds the cluster in a fixed order: master, bootstrap, high availability, aggregators, leaves.
// Nodes of a role are created in parallel, then joined one by one through the master's client,
// with the same port and root password for all.
StepResult BootstrapClusterMultiHost(config::Env& env, const SetupClusterOptions& o, const SetupRoleMap& roles) {
  auto& io = *env.Io;
  const Context& ctx = env.BackgroundCtx;
  {
    // This check is what allows the undo to delete every node it finds: since none exist at this
    // point, no earlier node is lost. It therefore returns a null undo when it fails, or the
    // rollback would remove the nodes it found.
    auto [nodes, listed] = env.Snapshot->ListNodesAllHosts(ctx);
    if (!listed) return {nullptr, listed};
    if (!nodes.empty()) {
      return {nullptr,
              Fail(Error("Dravin nodes already exist on these hosts. To view them, run 'dravin-admin list-nodes.' To "
                         "remove them, run 'dravin-admin stop-node --all' then 'dravin-admin delete-node --all'"))};
    }
  }
  config::Env* e = &env;
  // The roles are read when the undo runs and not now, so they include whatever nodes had been
  // created by the time of the failure.
  Rollback undo = [e](const Context& c) -> Status {
    auto roleMap = e->Snapshot->GetRoleMap(c);
    if (!roleMap) return Fail(roleMap.error());
    if (auto st = cluster::StopCluster(c, e->Io, *e->ConnectionManager, *roleMap, e->Parallelism); !st) return st;
    return deleteAllNodes(c, *e);
  };

  const auto& master = roles.Master;
  (void)io.Spin("Creating master node");
  auto ctl = setupClient(ctx, env, master, "could not resolve dravinctl path");
  // Nothing has been created yet, so there is nothing to undo; from the next call on, each failure
  // returns the undo.
  if (!ctl) return {nullptr, Fail(ctl.error())};
  auto id = ctl->CreateNode(ctx, {.Password = o.RootPassword, .Port = o.Port, .Timeout = kCreateNodeTimeout});
  if (!id) {
    (void)io.Fail("Failed to create master node");
    return {undo, Fail(id.error())};
  }
  (void)io.Succeed("Created master node");
  env.Snapshot->AddNode(*id, master->Hostname());

  (void)io.Spin("Bootstrapping master aggregator");
  if (auto st = ctl->BootstrapAggregator(ctx, {.Host = master->Hostname(), .DravinID = *id}); !st) {
    (void)io.Fail("Failed to bootstrap master aggregator");
    return {undo, st};
  }
  (void)io.Succeed("Bootstrapped master aggregator");

  if (o.HighAvailability) {
    (void)io.Spin("Enabling high availability mode");
    // The setting is sent once, through the master's node ID, with Global set, and before any leaf
    // has been added.
    if (auto st =
            ctl->UpdateConfig(ctx, {.DravinIDs = {*id}, .Key = "redundancy_level", .Value = "2", .Global = true});
        !st) {
      (void)io.Fail("Failed to enable high availability mode");
      return {undo, st};
    }
    (void)io.Succeed("Enabled high availability mode");
  }

  (void)io.Spin("Creating aggregator nodes");
  if (auto st = parallelCreateNodes(env, roles.Aggregators, o.Port, o.RootPassword); !st) {
    (void)io.Fail("Failed to create aggregator nodes");
    return {undo, st};
  }
  (void)io.Succeed("Created aggregator nodes");

  (void)io.Spin("Adding aggregators nodes to cluster");
  // The nodes must exist before they can be added, so this loop follows the parallel creation. It
  // stops at the first failure, and the undo then also deletes nodes that were created but never
  // added.
  for (const auto& h : roles.Aggregators) {
    if (auto st = ctl->AddAggregator(ctx, {.Host = h->Hostname(), .Port = o.Port, .Password = o.RootPassword}); !st) {
      (void)io.Fail(fmt::format("Failed to add aggregator {}:{}", h->Hostname(), o.Port));
      return {undo, st};
    }
  }
  (void)io.Succeed("Added aggregators nodes to cluster");

  (void)io.Spin("Creating leaf nodes");
  if (auto st = parallelCreateNodes(env, roles.Leaves, o.Port, o.RootPassword); !st) {
    (void)io.Fail("Failed to create leaf nodes");
    return {undo, st};
  }
  (void)io.Succeed("Created leaf nodes");

  (void)io.Spin("Adding leaf nodes to cluster");
  for (const auto& h : roles.Leaves) {
    if (auto st = ctl->AddLeaf(ctx, {.Host = h->Hostname(), .Port = o.Port, .Password = o.RootPassword}); !st) {
      (void)io.Fail(fmt::format("Failed to add leaf {}:{}", h->Hostname(), o.Port));
      return {undo, st};
    }
  }
  (void)io.Succeed("Added leaf nodes to cluster");
  return {undo, Ok()};
}

}  // namespace

// Runs the steps in order and puts each step's undo on the stack before looking at its status, so
// a step that failed part of the way is undone along with those before it. Success returns an
// outcome with both errors empty and leaves the stack unused.
SetupOutcome setupCluster(config::Env& env, const SetupCommands& lowlevel, const SetupClusterOptions& o) {
  RollbackStack stack(*env.Io);
  const Context& ctx = env.BackgroundCtx;
  auto rollback = [&](const Error& err) -> SetupOutcome {
    auto r = stack.RollbackWithError(ctx, err);
    return {std::move(r.setup), std::move(r.rollback)};
  };

  auto given = getHostsFromOptions(env, o);
  // Nothing has been changed up to here or in the check below, so these errors are returned
  // without a rollback.
  if (!given) return {given.error(), std::nullopt};
  // With high availability on, three leaves are refused, while four pass, and so do zero, since 0
  // % 2 is 0.
  if (o.HighAvailability && given->Leaves.size() % 2 != 0) {
    return {Error("you should deploy an even numbers of leaves if deploying the cluster in high availability mode. "
                  "To disable high availability mode, re-run the command with the flag --high-availability=false"),
            std::nullopt};
  }
  std::vector<SSHHostInfo> all{given->Master};
  all.insert(all.end(), given->Aggregators.begin(), given->Aggregators.end());
  all.insert(all.end(), given->Leaves.begin(), given->Leaves.end());
  system::pkg::TypePtr forced = o.ForcePackageFormat.PackageManager();

  auto registered = RegisterMultiHosts(env, lowlevel, all, o.IdentityFile.Path(), forced);
  stack.Append(registered.undo);
  if (!registered.status) return rollback(registered.status.error());
  // Built from the hosts as registered, so the roles point at the registry's own host objects and
  // later steps can find their connections.
  SetupRoleMap roles = buildRoleMap(registered.hosts, *given);

  std::function<void()> cleanup;
  // The return value, rollback included, is computed before this object is destroyed, so a
  // downloaded package is removed only after the undo steps have run.
  RunOnReturn removeDownload{cleanup};
  auto pkg = PromptUserMultiHosts(env, lowlevel, o, registered.hosts, roles, cleanup);
  if (!pkg) return rollback(pkg.error());

  auto installed = InstallDravinMultiHosts(env, lowlevel, registered.hosts, *pkg);
  stack.Append(installed.undo);
  if (!installed.status) return rollback(installed.status.error());

  auto built = BootstrapClusterMultiHost(env, o, roles);
  stack.Append(built.undo);
  if (!built.status) return rollback(built.status.error());
  return {};
}

}  // namespace rigkit::deploy::cmd
