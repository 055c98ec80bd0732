// The environment every command receives: the operator I/O, the file
// system, the host registry, the process runner, the connection manager,
// the cluster snapshot, the backup cache and the background context.
// The entry makes a bare one; InitEnvFromOptions completes it; Close
// releases what it holds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/cache.h"
#include "rigkit/config/env_options.h"
#include "rigkit/config/state_store.h"
#include "util/commander/commander.h"
#include "util/context.h"
#include "util/downloader.h"
#include "util/error.h"

namespace rigkit::io {
class Manager;
}
namespace rigkit::util {
class FileSystem;
}
namespace rigkit::cluster {
class SnapshotInterface;
}
namespace rigkit::config::connection_manager {
class ConnectionManager;
}

namespace rigkit::config {

// The backup cache is embedded: its operations are the environment's.
struct Env : backup::BackupCache {
  config::Paths Paths;
  std::shared_ptr<io::Manager> Io;
  std::shared_ptr<util::FileSystem> Fs;
  std::shared_ptr<StateStore> State;
  util::commander::Commander Exec;
  std::string Version;
  std::string CommitHash;
  int Parallelism = 0;
  std::shared_ptr<connection_manager::ConnectionManager> ConnectionManager;
  std::shared_ptr<cluster::SnapshotInterface> Snapshot;
  // How release indexes and packages are fetched.
  util::URLDownloader Downloader;
  Context BackgroundCtx = Context::Background();

  // Releases the connection manager, writes the node cache and removes the
  // session directory; failures are logged. Safe in any state, runs once.
  void Close();

 private:
  bool closed_ = false;
};

// The ssh program in a search path (PATH's form), absolute; empty when
// there is none.
[[nodiscard]] std::string LookPathSSH(std::string_view searchPath);

// The bare environment of a program's entry.
std::shared_ptr<Env> NewEnv(std::string version, std::string commitHash);

// Completes the environment from the global flags; called once, by the
// root command's pre-run hook.
[[nodiscard]] Status InitEnvFromOptions(Env& env, const EnvOptions& opts);

}  // namespace rigkit::config
