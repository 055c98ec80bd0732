/*
 * Finds the dravinctl binary and configuration file for a host and remembers complete answers in a
 * mutex-guarded map. DravinctlConfig tries the registered paths, then the memo, then the install
 * database, and last asks dravinctl itself about its configuration. The binary has to be settled
 * first, because that same binary is run for the configuration question.
 */
#include "rigkit/system/dravinctl_config.h"

#include "dravinctl/client/client.h"
#include "util/path.h"

namespace rigkit::system {

namespace {

// Second key of the memo, so a changed registration misses the old entry. The newline keeps "a" +
// "bc" apart from "ab" + "c".
std::string registeredPaths(const Host& host) {
  return host.TarInstallDir() + '\n' + host.TarInstallState() + '\n' + host.DravinctlPath() + '\n' +
         host.DravinctlConfigPath();
}

}  // namespace

std::optional<DravinctlPaths> DravinctlPathsMemo::Find(const Host& host) const {
  std::lock_guard lock(mu_);
  auto byHost = paths_.find(host.ID());
  if (byHost == paths_.end()) return std::nullopt;
  auto it = byHost->second.find(registeredPaths(host));
  if (it == byHost->second.end()) return std::nullopt;
  // Copied while the lock is held, so a later Forget cannot pull the value away from the caller.
  return it->second;
}

void DravinctlPathsMemo::Keep(const Host& host, const DravinctlPaths& paths) {
  std::lock_guard lock(mu_);
  paths_[host.ID()][registeredPaths(host)] = paths;
}

void DravinctlPathsMemo::Forget(const HostID& host) {
  std::lock_guard lock(mu_);
  paths_.erase(host);
}

std::pair<DravinctlPaths, Status> DravinctlConfig(const Context& ctx, pkg::tar::ContextFs& fs,
                                                  const util::commander::Commander& runner, const Host& host,
                                                  DravinctlPathsMemo* memo) {
  DravinctlPaths paths{host.DravinctlPath(), host.DravinctlConfigPath()};
  if (host.TarInstallDir().empty() || (!paths.BinaryPath.empty() && !paths.ConfigPath.empty())) {
    return {paths, Ok()};
  }
  if (memo != nullptr) {
    if (auto known = memo->Find(host)) return {*known, Ok()};
  }
  auto db = pkg::tar::NewPackageDB(fs, host.TarInstallState());
  auto current = db.Current(ctx);
  if (!current) return {paths, Fail(current.error())};
  if (paths.BinaryPath.empty()) paths.BinaryPath = util::ResolvePath(current->Path, "dravinctl");
  // Whether every question got an answer: a failed dravinctl run or
  // existence test is asked again next time, not kept.
  bool answered = true;
  if (paths.ConfigPath.empty()) {
    auto client = dravinctl::client::Client::New(runner, {paths.BinaryPath, ""}, nullptr);
    auto env = client.Env(ctx);
    answered = env.has_value();
    // When dravinctl names a configuration itself, ConfigPath stays empty and dravinctl goes on
    // using its own.
    if (!env || env->DravinctlConfig.empty()) {
      std::string candidate = util::ResolvePath(host.TarInstallDir(), "dravinctl.hcl");
      auto exists = fs.Exists(ctx, candidate);
      if (exists && *exists) paths.ConfigPath = candidate;
      answered = answered && exists.has_value();
    }
  }
  // A clear "no such file" counts as an answer too, so an empty ConfigPath can be kept.
  if (memo != nullptr && answered) memo->Keep(host, paths);
  return {paths, Ok()};
}

}  // namespace rigkit::system
