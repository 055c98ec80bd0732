// The host half of the cluster-file plan: which hosts to register, which
// hosts receive which package, and whether the cluster restarts.
#include "deploy/cmd/action_plan.h"

#include <set>

#include <fmt/core.h>

#include "deploy/cmd/setup_hosts.h"
#include "io/manager.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/ostrel/ostrel.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/ssh_address.h"
#include "util/path.h"

namespace rigkit::deploy::cmd {

namespace {

// The file's host texts reach ssh, the resolver and, once registered,
// quoted shell and SQL words; they are checked before any of that. The SSH
// port is checked too: narrowed to the connection's port type, an
// out-of-range value would reach another port.
Status checkHostText(const Host& h) {
  // The hostname is required, so it is checked unconditionally, and first, because credentialsOf
  // falls back to it when the file names no SSH host.
  if (auto st = system::CheckPlainName("hostname", h.Hostname); !st) return st;
  // Port 0 passes, as do 1 to 65535; -1 or 70000 is refused here, before credentialsOf casts the
  // value to int.
  if (h.Ssh.Port < 0 || h.Ssh.Port > 65535) return Fail(Error("invalid ssh address: ssh port invalid"));
  // An empty SSH host or user is accepted as not given, since the name rule applies only to text
  // that is present.
  if (!h.Ssh.Host.empty()) {
    if (auto st = system::CheckPlainName("SSH host", h.Ssh.Host); !st) return st;
  }
  if (!h.Ssh.User.empty()) {
    if (auto st = system::CheckPlainName("SSH user name", h.Ssh.User); !st) return st;
  }
  return Ok();
}

system::Credentials credentialsOf(const Host& h) {
  return system::Credentials{.Port = static_cast<int>(h.Ssh.Port),
                             .Username = h.Ssh.User,
                             .Host = h.Ssh.Host.empty() ? h.Hostname : h.Ssh.Host,
                             .IdentityFile = h.Ssh.PrivateKey};
}

// Only a remote record carries credentials; a localhost entry ignores whatever SSH settings the
// file gives it. The tar directory is a parameter of its own because getSystemHost may have to
// derive it first.
system::HostPtr hostRecord(const Host& h, const std::string& tarDir) {
  if (h.Localhost) {
    return system::NewLocalHost(h.Hostname, h.DravinctlPath, h.DravinctlConfigPath, tarDir, h.TarInstallState);
  }
  return system::NewRemoteHost(h.Hostname, h.DravinctlPath, h.DravinctlConfigPath, tarDir, h.TarInstallState,
                               credentialsOf(h));
}

// The default lies under the home directory on the host itself, so the host must be reached before
// its final record can exist. A provisional record with an empty tar directory serves for that
// connection. A home of /home/ops gives /home/ops/dravin.
Result<std::string> defaultTarDir(config::Env& env, const Host& h) {
  const Context& ctx = env.BackgroundCtx;
  system::HostPtr bare = hostRecord(h, "");
  if (auto st = env.ConnectionManager->Connect(ctx, bare); !st) return Fail(st.error());
  auto conn = env.ConnectionManager->Connection(bare);
  if (!conn) return Fail(conn.error());
  auto home = getHome(ctx, **conn);
  if (!home) return Fail(home.error());
  return util::JoinPath(*home, "dravin");
}

// The error is matched by identity or by its text, so one that carries only the message of
// ErrMultiplePackageManagers is still recognised and gets the package_type hint.
bool multipleManagers(const Error& err) {
  return Is(err, system::pkg::ErrMultiplePackageManagers) ||
         err.What().find(system::pkg::ErrMultiplePackageManagers.What()) != std::string::npos;
}

}  // namespace

Result<std::vector<Host>> getHostsToRegister(const std::vector<Host>& existing, const std::vector<Host>& requested,
                                             const Resolver& resolve) {
  // This first pass covers the whole file before any comparison, so a bad name or a duplicate is
  // reported ahead of a config conflict. For hosts a, b, a the third insert yields false and the
  // call fails.
  std::set<std::string> seen;
  for (const auto& h : requested) {
    if (auto st = checkHostText(h); !st) return Fail(st.error());
    if (!seen.insert(h.Hostname).second) {
      return Fail(Errorf("Duplicate host {} detected. Only unique hosts are allowed", h.Hostname));
    }
  }
  std::vector<Host> out;
  for (const auto& h : requested) {
    bool registered = false;
    // Every existing entry of the hostname is compared, without stopping at the first match. A
    // host that matches is left out of the result, and one that differs fails the call, because
    // the plan cannot change a registered host.
    for (const auto& e : existing) {
      if (e.Hostname != h.Hostname) continue;
      // The order of the arguments matters: the requested host comes first, because its empty
      // fields match anything.
      if (!SameConfig(h, e)) {
        return Fail(Errorf("The host with hostname {} already exists with a different config\n {}", h.Hostname,
                           getDifference(h, e)));
      }
      registered = true;
    }
    if (!registered) out.push_back(h);
  }
  // The loopback rule sees all requested hosts, not just the new ones, so a file whose hosts are
  // all registered is still checked.
  if (auto st = checkForLoopbackAddress(requested, resolve); !st) return Fail(st.error());
  return out;
}

// The match is exact and case-sensitive. Null means no format is forced: getDravinServerFile then
// detects one, and getSystemHost derives no tar directory.
system::pkg::TypePtr forcedPackageType(const std::string& packageType) {
  if (packageType == "deb") return system::pkg::Dpkg();
  if (packageType == "rpm") return system::pkg::RPM();
  if (packageType == "tar") return system::pkg::Tar();
  return nullptr;
}

Result<system::HostPtr> getSystemHost(config::Env& env, const Host& host, const system::pkg::TypePtr& forced) {
  std::string tarDir = host.TarInstallDir;
  // A directory from the file wins. The default is derived only when tar is forced, so with deb,
  // rpm or a detected format the directory stays empty.
  if (forced && forced->EQ(*system::pkg::Tar()) && tarDir.empty()) {
    auto dir = defaultTarDir(env, host);
    if (!dir) return Fail(Wrap(dir.error(), "no tar install dir specified for a tar host: cannot set default dir"));
    tarDir = std::move(*dir);
  }
  system::HostPtr out = hostRecord(host, tarDir);
  // A local host returns here, before the connection step below.
  if (host.Localhost) return out;
  auto& io = *env.Io;
  (void)io.Spin(fmt::format("Opening an SSH connection to {}", host.Hostname));
  // This connects the final record; the one used in defaultTarDir was a separate, provisional
  // host. On failure the spinner is stopped before the error goes up.
  if (auto st = env.ConnectionManager->Connect(env.BackgroundCtx, out); !st) {
    io.StopSpin();
    return Fail(st.error());
  }
  (void)io.Succeed(fmt::format("Connection successful to {}", host.Hostname));
  return out;
}

Result<system::HostList> getSystemHosts(config::Env& env, const std::vector<Host>& hosts,
                                        const system::pkg::TypePtr& forced) {
  system::HostList out;
  out.reserve(hosts.size());
  for (const auto& h : hosts) {
    auto host = getSystemHost(env, h, forced);
    if (!host) return Fail(host.error());
    out.push_back(std::move(*host));
  }
  return out;
}

Result<ServerFile> getDravinServerFile(config::Env& env, const InstallCommands& lowlevel,
                                       const ClusterConfig& requested, const system::HostList& hosts,
                                       std::function<void()>& cleanup) {
  // A package named by the file is used in place, and cleanup is left as the caller passed it, so
  // the operator's own file is not handed over for removal.
  if (!requested.DravinServerFilePath.empty()) {
    auto meta = lowlevel.InspectPackageFile(env, requested.DravinServerFilePath);
    if (!meta) return Fail(meta.error());
    return ServerFile{requested.DravinServerFilePath, std::move(*meta)};
  }
  const Context& ctx = env.BackgroundCtx;
  auto& io = *env.Io;
  const std::string release = requested.DravinServerVersion.empty() ? "latest" : requested.DravinServerVersion;
  system::pkg::TypePtr type = forcedPackageType(requested.ForcePackageType);
  if (!type) {
    // Detection runs over the new and the registered hosts together, which is why CreateActionPlan
    // connects the new ones first.
    auto detected = lowlevel.DetectPackageManager(ctx, env, hosts);
    if (!detected) {
      if (multipleManagers(detected.error())) {
        return Fail(Error(
            "multiple package managers found on the system. Please re-run the command with the package_type field "
            "specifying which package format to use"));
      }
      return Fail(detected.error());
    }
    type = std::move(*detected);
  }
  // The version is resolved before the download so that a wrong one fails with a hint about the
  // cluster file. The download itself still takes the release text; the resolved version only
  // serves the failure message.
  auto spec = ostrel::ResolveServerVersion(ctx, env.Downloader, release, type);
  if (!spec) {
    return Fail(Wrap(spec.error(),
                     "error resolving the server version: ensure you specified correct server version in cluster file"));
  }
  auto file = ostrel::DownloadServer(ctx, io, *env.Fs, release, type, env.Downloader);
  if (!file) {
    (void)io.Fail(fmt::format("Failed to download dravin-server {}", spec->Version));
    return Fail(file.error());
  }
  // Cleanup is handed over before the inspection, so the caller can remove the download even when
  // the inspection fails.
  cleanup = file->Cleanup;
  auto meta = lowlevel.InspectPackageFile(env, file->Path);
  if (!meta) return Fail(meta.error());
  return ServerFile{file->Path, std::move(*meta)};
}

Result<system::HostList> getHostsRequiringInstallation(config::Env& env, const InstallCommands& lowlevel,
                                                       const system::HostList& hosts,
                                                       const system::pkg::Metadata& meta) {
  // The listing is limited to the format of the package at hand.
  auto listed = lowlevel.GetInstalledPackages(env.BackgroundCtx, env, hosts, meta.Type);
  if (!listed) {
    (void)env.Io->Fail("Failed to check hosts for existing Dravin packages");
    return Fail(listed.error());
  }
  // A tar package is listed by its install path, which ends with its name;
  // any version satisfies the host as long as it is the active one.
  std::set<system::HostID> satisfied;
  // One active match is enough for a host. An inactive package does not count, and a host with no
  // entry in the listing ends up among those that need the package.
  for (const auto& [id, packages] : *listed) {
    for (const auto& p : packages) {
      if (p.Active && p.Name.ends_with(meta.Name)) satisfied.insert(id);
    }
  }
  system::HostList out;
  for (const auto& h : hosts) {
    if (!satisfied.contains(h->ID())) out.push_back(h);
  }
  return out;
}

Result<ServerInstallation> getDravinServerInstallation(config::Env& env, const InstallCommands& lowlevel,
                                                       const ClusterConfig& requested, const system::HostList& hosts,
                                                       std::function<void()>& cleanup) {
  // An empty installation has no server hosts, so needsRestart later returns false, and nothing is
  // downloaded or inspected.
  if (requested.SkipInstall) return ServerInstallation{};
  auto file = getDravinServerFile(env, lowlevel, requested, hosts, cleanup);
  if (!file) return Fail(Wrap(file.error(), "unable to get dravin server file"));
  auto need = getHostsRequiringInstallation(env, lowlevel, hosts, file->Meta);
  if (!need) return Fail(need.error());
  // When every host already has the package, the host list is empty but the metadata and path are
  // still filled in. Callers must test ServerHosts to learn whether there is work.
  return ServerInstallation{std::move(*need), std::move(file->Meta), std::move(file->Path)};
}

// Only hosts with nodes matter. If the package goes to h1 and h2 and h2 alone runs a node, the
// answer is true; if neither runs one, it is false.
bool needsRestart(const system::HostList& serverHosts, const ClusterConfig& existing) {
  for (const auto& e : existing.Hosts) {
    if (e.Nodes.empty()) continue;
    for (const auto& h : serverHosts) {
      if (h->Hostname() == e.Hostname) return true;
    }
  }
  return false;
}

Result<ActionPlan> CreateActionPlan(config::Env& env, const InstallCommands& lowlevel, const ClusterConfig& requested,
                                    const ClusterConfig& existing, std::function<void()>& cleanup,
                                    const Resolver& resolve) {
  // This must stay first: it checks the host texts that the connections below use.
  auto toRegister = getHostsToRegister(existing.Hosts, requested.Hosts, resolve);
  if (!toRegister) return Fail(Wrap(toRegister.error(), "unable to register hosts"));
  const system::pkg::TypePtr forced = forcedPackageType(requested.ForcePackageType);

  ActionPlan plan;
  auto newHosts = getSystemHosts(env, *toRegister, forced);
  if (!newHosts) return Fail(newHosts.error());
  plan.HostsToRegister = std::move(*newHosts);

  // New hosts come before registered ones. This order carries through to ServerHosts, and
  // getHostnameToHostMap lets the later, registered host win for a shared hostname.
  system::HostList all = plan.HostsToRegister;
  for (const auto& h : env.State->Read()) all.push_back(h);

  auto install = getDravinServerInstallation(env, lowlevel, requested, all, cleanup);
  if (!install) return Fail(install.error());
  plan.Install = std::move(*install);
  // The restart is judged on the hosts that receive the package, so it has to follow the
  // assignment of plan.Install.
  plan.RestartCluster = needsRestart(plan.Install.ServerHosts, existing);

  // A failure from here on can follow a completed download; cleanup is then already set for the
  // caller.
  if (auto st = checkForDuplicateNodeRequests(requested); !st) return Fail(st.error());
  auto nodes = GetNodeActions(getHostnameToHostMap(all), existing, requested);
  if (!nodes) return Fail(nodes.error());
  plan.Nodes = std::move(*nodes);

  // High availability is only ever switched on; a file without it leaves an existing setting
  // alone.
  if (requested.HighAvailability && !existing.HighAvailability) {
    plan.EnableHA = dravinctl::client::EnableHighAvailabilityArgs{
        .User = "", .Password = requested.RootPassword.value_or(""), .SkipDiskCheck = false,
        .SkipColocateCheck = false};
  }
  // Giving options is enough to ask for the optimisation, even when the Optimize flag is false.
  if (requested.Optimize || requested.OptimizeOptions) {
    dravinctl::client::OptimizeArgs o;
    if (requested.OptimizeOptions) {
      o.NoNuma = requested.OptimizeOptions->NoNuma;
      // Zero stands for not given and leaves the percentage unset, so the commit message has no
      // memory line; 80 would be passed on and shown as 80%.
      if (requested.OptimizeOptions->MemoryPercent != 0) o.MemoryPercentage = requested.OptimizeOptions->MemoryPercent;
    }
    plan.OptimizationArgs = o;
  }
  return plan;
}

}  // namespace rigkit::deploy::cmd
