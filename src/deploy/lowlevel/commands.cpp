#include "deploy/lowlevel/commands.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "dravin/process_state/process_state.h"
#include "dravinctl/client/client.h"
#include "io/manager.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/dravinctl_config.h"
#include "rigkit/system/local_fs.h"
#include "util/parallel.h"
#include "util/signal_context.h"
#include "util/text.h"

namespace rigkit::deploy::lowlevel {

using system::HostPtr;
using system::PackageInfo;
using system::pkg::TypePtr;
using util::commander::RunCaptured;

namespace {

Result<std::shared_ptr<system::connection::Connection>> connectionOf(config::Env& env, const HostPtr& host) {
  return env.ConnectionManager->Connection(host);
}

// A package tool run, even a failed one, may have replaced the host's
// dravinctl.
void forgetDravinctl(config::Env& env, const HostPtr& host) {
  if (env.ConnectionManager) env.ConnectionManager->ForgetDravinctl(host);
}

// Short steps on a host that make or remove the upload: bounded, so that a
// host that stops answering does not hold the run.
constexpr auto kUploadStepLimit = std::chrono::seconds(30);

// A new file on the host, handed to `user`. mktemp runs to its end past an
// interrupt: cut short, it would go on on the host and make a file whose
// name never came back. `made` learns the name as soon as the host gives it.
Status tempfile(const Context& ctx, const util::commander::Commander& exec, const std::string& user,
                std::string& made) {
  // Once interrupted, the step is not begun: it would outlast the interrupt.
  if (auto st = ctx.Err(); !st) return st;
  {
    util::WholeStep step(ctx, kUploadStepLimit);
    auto run = RunCaptured(step.Ctx(), exec, "mktemp", {});
    if (!run.result.ok()) {
      if (step.Cut()) return Fail(Wrapf(run.result.error(), "a temporary file may stay on the host"));
      return Fail(run.result.error());
    }
    made = util::TrimSpace(run.stdout_text);
  }
  if (auto st = ctx.Err(); !st) return st;
  // "--": a user name from the host is never read as an option.
  auto chown = RunCaptured(ctx, exec, "chown", {"--", user, made});
  if (!chown.result.ok()) return Fail(chown.result.error());
  return Ok();
}

// The uploaded package is the install's own: it goes once the package tool
// is done with it, whatever the outcome, an interrupt too, under a context
// of its own that a short limit or the next interrupt ends. A file that
// stays is named.
class UploadRemovedAtEnd {
 public:
  UploadRemovedAtEnd(const Context& ctx, config::Env& env, const system::connection::Connection& conn,
                     const system::Host& host)
      : ctx_(ctx), env_(env), conn_(conn), host_(host) {}
  ~UploadRemovedAtEnd() {
    if (path.empty()) return;
    auto [tidy, end] = util::CleanupContext(ctx_, kUploadStepLimit);
    Status removed = conn_.Fs()->Remove(tidy, path);
    end();
    if (!removed) {
      (void)env_.Io->Fail(
          fmt::format("could not remove {} on host {}: {}", path, host_.Hostname(), removed.error().What()));
    }
  }
  UploadRemovedAtEnd(const UploadRemovedAtEnd&) = delete;
  UploadRemovedAtEnd& operator=(const UploadRemovedAtEnd&) = delete;

  std::string path;

 private:
  const Context& ctx_;
  config::Env& env_;
  const system::connection::Connection& conn_;
  const system::Host& host_;
};

// The manager and installed packages of a host, as UninstallAll and
// UninstallOne need them.
struct HostPackages {
  std::unique_ptr<system::pkg::Manager> manager;
  std::vector<PackageInfo> packages;
};

Result<HostPackages> hostPackages(const Context& ctx, config::Env& env, const HostPtr& host, const TypePtr& type) {
  auto conn = connectionOf(env, host);
  if (!conn) return Fail(conn.error());
  HostPackages out{type->Manager(*host, *conn, env.Io), {}};
  auto packages = out.manager->InstalledPackages(ctx);
  if (!packages) {
    return Fail(Wrapf(packages.error(), "could not find installed versions of dravin-server on host {}",
                      host->Hostname()));
  }
  out.packages = std::move(*packages);
  return out;
}

}  // namespace

Result<std::string> WhoAmI(const Context& ctx, const util::commander::Commander& exec) {
  for (const char* var : {"SUDO_USER", "USER"}) {
    auto c = RunCaptured(ctx, exec, "printenv", {var});
    if (c.result.ok()) return util::TrimSpace(c.stdout_text);
  }
  auto c = RunCaptured(ctx, exec, "whoami", {});
  if (!c.result.ok()) {
    // An interrupt is no fault of the host's: it is told as the interrupt.
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    return Fail(Error("could not determine current user"));
  }
  return util::TrimSpace(c.stdout_text);
}

Result<std::string> ResolvePackageByVersion(const std::vector<PackageInfo>& packages, const std::string& version) {
  std::vector<std::string> names;
  for (const auto& p : packages) {
    if (p.Version == version) names.push_back(p.Name);
  }
  if (names.empty()) {
    // The text must not go on with a digit in the name, so that "7.0.1"
    // never picks dravin-server7.0.15.
    for (const auto& p : packages) {
      for (size_t at = p.Name.find(version); at != std::string::npos; at = p.Name.find(version, at + 1)) {
        size_t end = at + version.size();
        if (end == p.Name.size() || !std::isdigit(static_cast<unsigned char>(p.Name[end]))) {
          names.push_back(p.Name);
          break;
        }
      }
    }
  }
  if (names.size() == 1) return names.front();
  if (names.size() > 1) return Fail(Errorf("multiple packages match version {}", version));
  return Fail(Errorf("could not find version {}", version));
}

Result<TypePtr> Commands::DetectPackageManager(const Context& ctx, config::Env& env,
                                               const system::HostList& hosts) const {
  if (hosts.empty()) return Fail(Error("unable to determine package type: no hosts"));
  TypePtr first;
  for (const auto& host : hosts) {
    auto conn = connectionOf(env, host);
    if (!conn) return Fail(conn.error());
    TypePtr type;
    if (!host->TarInstallDir().empty()) {
      type = system::pkg::Tar();
    } else {
      auto detected = system::pkg::Detect(ctx, (*conn)->Commander());
      if (!detected) return Fail(Wrapf(detected.error(), "unknown package type for host {}", host->Hostname()));
      type = *detected;
    }
    if (!first) {
      first = type;
    } else if (!type->EQ(*first)) {
      return Fail(Errorf("multiple package types found: {} = {}, {} = {}", hosts.front()->Hostname(),
                         first->String(), host->Hostname(), type->String()));
    }
  }
  return first;
}

Result<upgrade_steps::InstalledPackagesMap> Commands::GetInstalledPackages(const Context& ctx, config::Env& env,
                                                                           const system::HostList& hosts,
                                                                           const TypePtr& type) const {
  // A host without a connection ends the whole listing; a failed listing
  // is only logged and leaves the host out.
  struct Listing {
    Status Connected = Ok();
    Result<std::vector<PackageInfo>> Packages = std::vector<PackageInfo>{};
  };
  // The hosts are asked at once; the log and the first connection failure
  // come out in host order, as if they had been asked in turn.
  upgrade_steps::InstalledPackagesMap out;
  Status unreachable = Ok();
  util::ParallelInOrder<Listing>(
      ctx, hosts.size(), env.Parallelism,
      [&](const Context& c, std::size_t i) -> Listing {
        auto conn = connectionOf(env, hosts[i]);
        if (!conn) return {.Connected = Fail(conn.error())};
        return {.Packages = type->Manager(*hosts[i], *conn, env.Io)->InstalledPackages(c)};
      },
      [&](std::size_t i, Listing got) {
        if (!unreachable) return;
        if (!got.Connected) {
          unreachable = std::move(got.Connected);
          return;
        }
        const auto& host = hosts[i];
        // A listing cut short by an interrupt says nothing of the host's
        // packages: the caller must not take it for a host without any.
        if (!got.Packages && ctx.Done()) {
          unreachable = ctx.Err();
          return;
        }
        if (!got.Packages) {
          env.Io->Logf("Error getting installed packages for host {}: {}", host->Hostname(),
                       got.Packages.error().What());
          env.Io->Debugf("Traceback:\n{}\n", got.Packages.error().What());
          return;
        }
        std::ranges::sort(*got.Packages, {}, &PackageInfo::Name);
        out[host->ID()] = std::move(*got.Packages);
      },
      [&](std::size_t) -> Listing { return {.Connected = ctx.Err()}; });
  if (!unreachable) return Fail(unreachable.error());
  return out;
}

Result<system::pkg::Metadata> Commands::InspectPackageFile(config::Env& env, const std::string& path) const {
  return system::pkg::Inspect(*env.Fs, path);
}

Status Commands::Install(const Context& ctx, config::Env& env, const HostPtr& host, const TypePtr& type,
                         const std::string& path) const {
  auto conn = connectionOf(env, host);
  if (!conn) return Fail(conn.error());
  auto exec = (*conn)->Commander();
  auto user = WhoAmI(ctx, exec);
  if (!user) return Fail(user.error());
  std::string hostPath = path;
  // The package tool has read the upload by the time it returns.
  Status installed = [&]() -> Status {
    UploadRemovedAtEnd upload(ctx, env, **conn, *host);
    if (!host->IsLocal()) {
      if (auto st = tempfile(ctx, exec, *user, upload.path); !st) return st;
      if (auto st = (*conn)->Fs()->SendFile(ctx, path, upload.path); !st) return st;
      hostPath = upload.path;
    }
    return type->Manager(*host, *conn, env.Io)->Install(ctx, hostPath);
  }();
  forgetDravinctl(env, host);
  if (!installed) return installed;
  if (type->EQ(*system::pkg::Tar())) return Ok();
  if (!RunCaptured(ctx, exec, "getent", {"group", "dravin"}).result.ok()) return Ok();
  auto usermod = RunCaptured(ctx, exec, "usermod", {"-a", "-G", "dravin", "--", *user});
  if (!usermod.result.ok()) {
    (void)env.Io->Fail(fmt::format("Failed to add {} to the dravin group. See {} for more details.", *user,
                                   kGroupMembershipDocURL));
    env.Io->Debugf("{}", usermod.result.error().What());
  }
  return Ok();
}

Status Commands::UninstallAll(const Context& ctx, config::Env& env, const HostPtr& host, const TypePtr& type) const {
  auto hp = hostPackages(ctx, env, host, type);
  if (!hp) return Fail(hp.error());
  for (const auto& p : hp->packages) {
    Status removed = hp->manager->Uninstall(ctx, p.Name);
    forgetDravinctl(env, host);
    if (!removed) return removed;
  }
  return Ok();
}

Status Commands::UninstallOne(const Context& ctx, config::Env& env, const HostPtr& host, const TypePtr& type,
                              const std::string& version) const {
  auto hp = hostPackages(ctx, env, host, type);
  if (!hp) return Fail(hp.error());
  auto name = ResolvePackageByVersion(hp->packages, version);
  if (!name) return Fail(Wrapf(name.error(), "could not resolve dravin-server package on host {}", host->Hostname()));
  Status removed = hp->manager->Uninstall(ctx, *name);
  forgetDravinctl(env, host);
  return removed;
}

namespace {

Result<dravinctl::client::Client> clientFor(const Context& ctx, const system::connection::Connection& conn,
                                            const system::Host& host) {
  system::ConnectionContextFs fs(conn.Fs());
  auto [paths, st] = system::DravinctlConfig(ctx, fs, conn.Commander(), host);
  if (!st) return Fail(st.error());
  return dravinctl::client::Client::New(conn, {paths.BinaryPath, paths.ConfigPath}, nullptr);
}

}  // namespace

Status Commands::CheckUninstallAll(const Context& ctx, config::Env& env, const HostPtr& host,
                                   const TypePtr& type) const {
  auto conn = connectionOf(env, host);
  if (!conn) return Fail(Wrapf(conn.error(), "could not get connection to host {}", host->Hostname()));
  auto client = clientFor(ctx, **conn, *host);
  if (!client) return Fail(Wrapf(client.error(), "could not resolve dravinctl paths on host {}", host->Hostname()));
  auto packages = type->Manager(*host, *conn, env.Io)->InstalledPackages(ctx);
  if (!packages) {
    return Fail(Wrapf(packages.error(), "could not find installed versions of dravin-server on host {}",
                      host->Hostname()));
  }
  if (packages->empty()) return Ok();
  auto nodes = client->ListNodes(ctx);
  if (!nodes) return Fail(nodes.error());
  if (nodes->empty()) return Ok();
  std::vector<std::string> ids;
  for (const auto& n : *nodes) ids.push_back(n.DravinID);
  return Fail(Errorf("nodes still exist on host {}: {}", host->Hostname(), util::JoinStrings(ids, ",")));
}

Status Commands::CheckUninstallOne(const Context& ctx, config::Env& env, const HostPtr& host, const TypePtr& type,
                                   const std::string& version) const {
  auto conn = connectionOf(env, host);
  if (!conn) return Fail(conn.error());
  auto exec = (*conn)->Commander();
  auto client = clientFor(ctx, **conn, *host);
  if (!client) return Fail(Wrap(client.error(), "could not resolve dravinctl paths"));
  auto manager = type->Manager(*host, *conn, env.Io);
  auto packages = manager->InstalledPackages(ctx);
  if (!packages) {
    return Fail(Wrapf(packages.error(), "could not find installed versions of dravin-server on host {}",
                      host->Hostname()));
  }
  auto name = ResolvePackageByVersion(*packages, version);
  if (!name) return Fail(Wrapf(name.error(), "could not resolve dravin-server package on host {}", host->Hostname()));
  if (packages->size() == 1) {
    auto nodes = client->ListNodes(ctx);
    if (!nodes) return Fail(nodes.error());
    if (!nodes->empty()) {
      return Fail(Errorf("cannot uninstall dravin-server version {} on host {} because it is the last version "
                         "installed and nodes still exist\nTo delete the nodes before uninstalling, use the "
                         "dravin-admin delete-node command",
                         version, host->Hostname()));
    }
    return Ok();
  }
  dravinctl::client::ListNodesArgs running;
  running.ProcessState = dravin::process_state::ProcessState::Running;
  auto nodes = client->ListNodes(ctx, running);
  if (!nodes) return Fail(nodes.error());
  std::vector<std::string> users;
  for (const auto& n : *nodes) {
    auto described = client->DescribeNode(ctx, {n.DravinID, {}});
    if (!described) return Fail(described.error());
    auto real = system::pkg::Readlink(ctx, exec, described->Dravind);
    if (!real) return Fail(real.error());
    auto owner = manager->Owner(ctx, *real);
    if (!owner) return Fail(owner.error());
    if (*owner == *name) users.push_back(described->DravinID);
  }
  if (!users.empty()) {
    return Fail(Errorf("cannot uninstall dravin-server version {}: the following nodes are still using it: {}\nTo "
                       "delete the nodes before uninstalling, use the dravin-admin delete-node command",
                       version, util::JoinStrings(users, ", ")));
  }
  return Ok();
}

}  // namespace rigkit::deploy::lowlevel
