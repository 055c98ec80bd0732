#include "rigkit/system/dravinctl_config.h"

#include "dravinctl/client/client.h"
#include "util/path.h"

namespace rigkit::system {

std::pair<DravinctlPaths, Status> DravinctlConfig(const Context& ctx, pkg::tar::ContextFs& fs,
                                                  const util::commander::Commander& runner, const Host& host) {
  DravinctlPaths paths{host.DravinctlPath(), host.DravinctlConfigPath()};
  if (host.TarInstallDir().empty() || (!paths.BinaryPath.empty() && !paths.ConfigPath.empty())) {
    return {paths, Ok()};
  }
  auto db = pkg::tar::NewPackageDB(fs, host.TarInstallState());
  auto current = db.Current(ctx);
  if (!current) return {paths, Fail(current.error())};
  if (paths.BinaryPath.empty()) paths.BinaryPath = util::ResolvePath(current->Path, "dravinctl");
  if (paths.ConfigPath.empty()) {
    auto client = dravinctl::client::Client::New(runner, {paths.BinaryPath, ""}, nullptr);
    auto env = client.Env(ctx);
    if (!env || env->DravinctlConfig.empty()) {
      std::string candidate = util::ResolvePath(host.TarInstallDir(), "dravinctl.hcl");
      auto exists = fs.Exists(ctx, candidate);
      if (exists && *exists) paths.ConfigPath = candidate;
    }
  }
  return {paths, Ok()};
}

}  // namespace rigkit::system
