/*
 * Builds the describe-host command, which prints what the cluster snapshot holds about one host.
 * For a host with a tar install directory it also connects and resolves the dravinctl paths, to
 * fill in those the snapshot leaves empty. Trouble in that extra step doesn't fail the command;
 * the record is still printed with what is known.
 */
#include "rigkit-config/cmd/describe_host.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/outputv1/host_records.h"

namespace rigkit::rigkit_config::cmd {

std::unique_ptr<rigkit::cmd::Command> DescribeHost(std::shared_ptr<config::Env> env, DravinctlPathResolver resolve) {
  auto cmd = std::make_unique<rigkit::cmd::Command>("describe-host", "Display all properties of a host");
  // Shared because the option parser writes into Host through a reference and both callbacks read
  // it after this function has returned.
  auto o = std::make_shared<DescribeHostOptions>();
  cmd->App().add_option("--host", o->Host, "the host to describe");

  cmd->PreRun = [o]() -> Status {
    if (o->Host.empty()) return Fail(Errorf("flag --host is required"));
    return Ok();
  };

  cmd->Run = [env, o, resolve]() -> Status {
    auto& io = *env->Io;
    const bool human = io.GetFormat() == io::output::Format::Human;
    auto found = env->Snapshot->LookupHost(o->Host);
    if (!found) return Fail(found.error());
    const system::HostPtr& host = *found;

    outputv1::DescribeHost rec;
    rec.Hostname = host->Hostname();
    rec.Localhost = host->IsLocal();
    if (auto c = host->GetCredentials()) rec.SSH = outputv1::Credentials::From(*c);
    rec.DravinctlPath = host->DravinctlPath();
    rec.DravinctlConfigPath = host->DravinctlConfigPath();
    rec.TarInstallDir = host->TarInstallDir();
    rec.TarInstallState = host->TarInstallState();

    if (!host->TarInstallDir().empty()) {
      // Stays empty when the connection fails, so the assignments below then leave the missing
      // fields empty.
      ResolvedDravinctlPaths paths;
      Status connected = env->ConnectionManager->Connect(env->BackgroundCtx, host);
      if (connected) {
        if (auto conn = env->ConnectionManager->Connection(host); !conn) connected = Fail(conn.error());
      }
      if (!connected) {
        // Reported only in human format; in other formats the gap shows only as empty path fields.
        if (human) {
          (void)io.Fail(fmt::format("Could not connect to host {}: {}", host->Hostname(), connected.error().What()));
        }
      } else {
        auto [resolved, status] = resolve(*env, host);
        if (!status && human) {
          (void)io.Fail(fmt::format("Could not resolve dravinctl paths: {}", status.error().What()));
        }
        // Taken over even when status is an error, so a path that was found is used although
        // another was not.
        paths = std::move(resolved);
      }
      // A path from the snapshot wins over a resolved one. If only the config path is missing,
      // only that one is filled in.
      if (rec.DravinctlPath.empty()) rec.DravinctlPath = paths.Dravinctl;
      if (rec.DravinctlConfigPath.empty()) rec.DravinctlConfigPath = paths.Config;
    }
    return io.Output(rec);
  };
  return cmd;
}

}  // namespace rigkit::rigkit_config::cmd
