/*
 * Sets up and tears down what one program run shares: operator I/O, command runner, host registry,
 * SSH connections and caches. NewEnv builds the parts that need no settings, InitEnvFromOptions
 * fills in the rest from the options and the configuration file, and Close undoes it at the end.
 * Most settings take the option first, then the configuration file, then a default. The steps of
 * InitEnvFromOptions build on each other: the registry and the connection manager must exist
 * before the snapshot is loaded, and the session directory before the connection manager.
 */
#include "rigkit/config/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "backup/cache_file.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/config_file.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/state_manager.h"
#include "rigkit/config/start_hooks.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/logger.h"
#include "rigkit/config/doc_links.h"
#include "util/file_system.h"
#include "util/path.h"
#include "util/processors.h"
#include "util/random_bytes.h"
#include "util/text.h"
#include "util/user_info.h"
#include "util/xdg/xdg.h"

namespace rigkit::config {

namespace {

// Names both the program's XDG directories and the start of each session directory.
constexpr const char* kAppName = "dravin-rigkit";

// A directory named "dravin-rigkit" and nine random digits, mode 0700.
Result<std::string> makeSessionDir(util::FileSystem& fs, const std::string& runtimeDir) {
  // Mkdir itself is the test for a free name, so two programs starting together cannot both end up
  // with the same directory.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto bytes = util::RandomBytes(sizeof(uint64_t));
    if (!bytes) return Fail(bytes.error());
    uint64_t r = 0;
    std::memcpy(&r, bytes->data(), sizeof r);
    std::string name = kAppName;
    // Takes the decimal digits from the lowest up, so 1234567890123 gives "321098765"; a small
    // number is filled with zeros, 42 giving "240000000".
    for (int i = 0; i < 9; ++i, r /= 10) name += static_cast<char>('0' + r % 10);
    std::string dir = util::JoinPath(runtimeDir, name);
    auto st = fs.Mkdir(dir, 0700);
    if (st) return dir;
    // Only a name already taken is worth another draw; a missing parent or a lack of rights would
    // fail the same way every time.
    if (!Is(st.error(), util::ErrExist)) return Fail(st.error());
  }
  return Fail(Error("too many attempts to make a unique directory"));
}

}  // namespace

// Gives the first match in search order, or an empty string. With "bin::/usr/bin" the first two
// elements are skipped and only /usr/bin/ssh is tested.
std::string LookPathSSH(std::string_view searchPath) {
  // As the shell looks: a regular file with the execute bit. Only absolute
  // elements count, an empty one included: a program taken from the
  // working directory would be whatever someone left there.
  for (const auto& dir : util::SplitText(searchPath, ':')) {
    if (!util::IsAbsPath(dir)) continue;
    std::string candidate = util::JoinPath(dir, "ssh");
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts. The file type is tested as
    // well because a directory can also pass the execute check.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// The result has no paths, connection manager or snapshot until InitEnvFromOptions has run.
std::shared_ptr<Env> NewEnv(std::string version, std::string commitHash) {
  auto env = std::make_shared<Env>();
  env->Io = io::Manager::NewStd();
  env->Fs = std::make_shared<util::OsFileSystem>();
  // The logger holds the I/O manager weakly, so copies of the command runner do not keep it alive;
  // messages logged after it is gone are dropped.
  std::weak_ptr<io::Manager> weakIo = env->Io;
  env->Exec = util::commander::NewCommander({
      util::commander::Logger([weakIo](std::string_view message) {
        if (auto io = weakIo.lock()) io->Logf("{}", message);
      }),
      util::commander::Execer,
  });
  env->State = std::make_shared<StateManager>();
  env->Version = std::move(version);
  env->CommitHash = std::move(commitHash);
  return env;
}

// Returns at the first failure and leaves env partly filled. Close copes with that, since it tests
// each part before using it, and it removes a session directory already made.
Status InitEnvFromOptions(Env& env, const EnvOptions& opts) {
  // 1. Operator I/O.
  env.Io->SetVerbosity(opts.Verbosity);
  env.Io->SetInteractive(!opts.Yes);
  env.Io->SetCommitChanges(opts.Yes);
  env.Io->SetFormat(opts.JSON ? io::output::Format::JSON : io::output::Format::Human);

  // 2. Current user.
  util::UserInfo userInfo = util::GetCurrentUserInfo();
  auto user = util::UserInfoToUser(&userInfo);
  if (!user && util::UserDatabaseFilesOnly()) {
    // A program that reads only /etc/passwd may run as an account the
    // system knows from elsewhere: its home then comes from HOME.
    const char* home = std::getenv("HOME");
    // With HOME unset or empty the user stays unresolved, and the error of the look-up above is
    // the one returned.
    if (home != nullptr && *home != '\0') user = util::User{"", userInfo.UID, userInfo.GID, "", home, ""};
  }
  if (!user) return Fail(user.error());

  // 3. XDG directories.
  auto dirs = util::xdg::Resolver(user->HomeDir, kAppName);
  if (!dirs) return Fail(dirs.error());

  // 4. Configuration file.
  ConfigFileV1 cfg;
  // A path given as an option goes straight to loading. The default file may be absent, which
  // leaves cfg at its defaults, but one that exists and cannot be loaded ends the run.
  if (!opts.ConfigPath.empty()) {
    env.Paths.ConfigPath = opts.ConfigPath;
    auto loaded = LoadConfigFileFromPath(*env.Fs, opts.ConfigPath);
    if (!loaded) return Fail(loaded.error());
    cfg = *loaded;
  } else {
    auto p = dirs->ResolveConfig("rigkit.hcl");
    if (!p) return Fail(p.error());
    // Recorded even when the file does not exist, because the messages of the user checks tell the
    // operator which file to edit.
    env.Paths.ConfigPath = *p;
    auto exists = env.Fs->Exists(*p);
    if (!exists) return Fail(exists.error());
    if (*exists) {
      auto loaded = LoadConfigFileFromPath(*env.Fs, *p);
      if (!loaded) return Fail(loaded.error());
      cfg = *loaded;
    }
  }

  // 5. Parallelism.
  if (opts.Parallelism > 0) {
    env.Parallelism = opts.Parallelism;
  } else if (cfg.Parallelism >= 1) {
    env.Parallelism = cfg.Parallelism;
  } else {
    // Reached when neither source gives at least 1: with 0 in both and 8 processors the result is
    // 32.
    env.Parallelism = 4 * util::ProcessorCount();
  }

  // 6. User checks.
  if (!opts.SkipUserCheck) {
    // Running as root needs user = "root" in the file. The next check still compares names, so
    // another account with UID 0 is refused even then.
    if (user->UID == 0 && cfg.User != "root") {
      return Fail(Errorf("Rigkit does not support implicitly running as root. Please add 'user = \"root\"' to {} if "
                         "you want to run as the root user. See {}",
                         env.Paths.ConfigPath, doclinks::kImplicitRoot));
    }
    if (!cfg.User.empty() && cfg.User != user->Username) {
      return Fail(Errorf("Rigkit is configured to run as user {}. Either run your command as that user or use a "
                         "different configuration file. Current config file location: {}",
                         cfg.User, env.Paths.ConfigPath));
    }
  }

  // 7. State file path; the default file is created empty, owner-only.
  std::string statePath;
  if (!opts.StateFilePath.empty()) {
    statePath = opts.StateFilePath;
  } else if (!cfg.StateFile.empty()) {
    statePath = cfg.StateFile;
  } else {
    auto p = dirs->ResolveData("rigkit-state.hcl");
    if (!p) return Fail(p.error());
    statePath = *p;
    // Without O_TRUNC an existing file keeps its contents, and the mode counts only when the file
    // is new.
    auto f = env.Fs->OpenFile(statePath, O_RDWR | O_CREAT, 0600);
    if (!f) return Fail(Wrapf(f.error(), "failed to open state file {}", statePath));
    if (auto st = (*f)->Close(); !st) {
      return Fail(Wrapf(st.error(), "unexpected filesystem error while closing state file {}", statePath));
    }
  }
  env.Paths.StateFilePath = statePath;

  // 8. Host registry.
  if (auto* sm = dynamic_cast<StateManager*>(env.State.get())) {
    // Linking comes first, since Reload takes no path of its own. A State of another type is left
    // as it is.
    sm->LinkToDisk(env.Fs, statePath, userInfo);
    if (auto st = sm->Reload(); !st) return Fail(Wrapf(st.error(), "error loading state file {}", statePath));
  }

  // 9. Runtime directory.
  if (!opts.RuntimeDir.empty()) {
    dirs->OverrideRuntimeDir(opts.RuntimeDir);
  } else if (!cfg.RuntimeDir.empty()) {
    dirs->OverrideRuntimeDir(cfg.RuntimeDir);
  }
  // Failing to find a runtime directory does not end the run: the reason goes to the debug output
  // and the temporary directory is used.
  std::string runtimeDir;
  if (auto r = dirs->RuntimeDir()) {
    runtimeDir = *r;
  } else {
    env.Io->Debugf("{}", r.error().What());
    runtimeDir = util::TempDir();
  }

  // 10. Session directory.
  auto session = makeSessionDir(*env.Fs, runtimeDir);
  if (!session) return Fail(Wrap(session.error(), "failed to create session directory"));
  // The control sockets of the SSH masters go here too, as the connection manager gets this path
  // as its socket directory.
  env.Paths.SessionDir = *session;

  // 11. ssh on the search path.
  const char* searchPath = std::getenv("PATH");
  // getenv returns null for an unset PATH, which must not become a string_view. Finding no ssh is
  // no error here; the empty path is passed on.
  env.Paths.SSHBinaryPath = LookPathSSH(searchPath == nullptr ? "" : searchPath);

  // 12-13. SSH sessions per host and the connection manager.
  int sessions = 10;
  if (opts.MaxSSHSessionsPerHost > 0) {
    sessions = opts.MaxSSHSessionsPerHost;
  } else if (cfg.MaxSSHSessionsPerHost >= 1) {
    sessions = cfg.MaxSSHSessionsPerHost;
  }
  env.ConnectionManager = connection_manager::NewConnectionManager(env.Fs, env.Exec, env.Io, env.Paths.SSHBinaryPath,
                                                                    env.Paths.SessionDir, sessions);

  // 14-15. Node cache and snapshot.
  if (!opts.CacheFilePath.empty()) {
    env.Paths.CacheFilePath = opts.CacheFilePath;
  } else if (!cfg.CacheFile.empty()) {
    env.Paths.CacheFilePath = cfg.CacheFile;
  } else if (auto p = dirs->ResolveData("rigkit-cache.hcl")) {
    env.Paths.CacheFilePath = *p;
  }
  // A default cache path that cannot be resolved is left empty instead of failing the run, and
  // Close then skips saving. The host registry read here was loaded in step 8.
  env.Snapshot = cluster::LoadSnapshotFromDisk(*env.Fs, env.Paths.CacheFilePath, env.Io, env.ConnectionManager,
                                               env.State->Read(), env.Parallelism);

  // 16. Backup cache.
  if (!opts.BackupCacheFilePath.empty()) {
    env.Paths.BackupCacheFilePath = opts.BackupCacheFilePath;
  } else if (!cfg.BackupCacheFile.empty()) {
    env.Paths.BackupCacheFilePath = cfg.BackupCacheFile;
  } else if (auto p = dirs->ResolveData("backup-cache.hcl")) {
    env.Paths.BackupCacheFilePath = *p;
  }
  // Env derives from BackupCache; the cast assigns that base part alone and leaves the members set
  // above untouched.
  static_cast<backup::BackupCache&>(env) =
      backup::LoadBackupCacheFromDisk(*env.Fs, env.Paths.BackupCacheFilePath, *env.Io);

  // 17-19. Downloader, background context, failure injection.
  if (auto st = StartHooks(env, opts); !st) return st;

  // 20.
  env.Io->Logf("Rigkit version: {}", env.Version);
  env.Io->Logf("Rigkit env: {}", env.Paths.String());
  return Ok();
}

// Failures are only logged at debug level, so one failed step does not keep the later ones from
// running. A second call does nothing.
void Env::Close() {
  if (closed_) return;
  closed_ = true;
  if (ConnectionManager) {
    // After an interrupt the background context is already cancelled; the
    // connection manager stops each master under a fresh, bounded context.
    if (auto st = ConnectionManager->Close(BackgroundCtx); !st) {
      Io->Debugf("Error closing Connection Manager: {}", st.error().What());
    }
  }
  if (Snapshot && Fs && !Paths.CacheFilePath.empty()) {
    util::UserInfo me = util::GetCurrentUserInfo();
    if (auto st = Snapshot->SaveToDisk(*Fs, Paths.CacheFilePath, me); !st) {
      Io->Debugf("failed to save cache file {}", Paths.CacheFilePath);
    }
  }
  // Comes after the masters are stopped, since their sockets lie in this directory. The test for
  // an empty path keeps RemoveAll from being called when no session directory was made.
  if (Fs && !Paths.SessionDir.empty()) {
    if (auto st = Fs->RemoveAll(Paths.SessionDir); !st) {
      Io->Debugf("failed to remove session directory: {}: {}", Paths.SessionDir, st.error().What());
    }
  }
}

}  // namespace rigkit::config
