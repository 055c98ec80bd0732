/*
 * Provides the default path resolver, which gets a runner for the host, picks a file view that
 * suits where the host lives and passes both to the dravinctl config lookup.
 */
#include "rigkit-config/cmd/describe_host.h"

#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/system/dravinctl_config.h"
#include "rigkit/system/local_fs.h"

namespace rigkit::rigkit_config::cmd {

DravinctlPathResolver DefaultDravinctlPathResolver() {
  return [](config::Env& env, const system::HostPtr& host) -> std::pair<ResolvedDravinctlPaths, Status> {
    auto runner = env.ConnectionManager->HostRunner(host);
    if (!runner) return {{}, Fail(runner.error())};
    std::unique_ptr<system::pkg::tar::ContextFs> fs;
    // A local host is read through the environment's own file system, a remote one through the
    // runner.
    if (host->IsLocal()) {
      fs = std::make_unique<system::LocalContextFs>(env.Fs);
    } else {
      fs = std::make_unique<system::RunnerContextFs>(*runner);
    }
    auto [paths, status] = system::DravinctlConfig(env.BackgroundCtx, *fs, *runner, *host);
    return {{paths.BinaryPath, paths.ConfigPath}, status};
  };
}

}  // namespace rigkit::rigkit_config::cmd
