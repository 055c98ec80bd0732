#include "admin/cmd/backup_common.h"

#include <chrono>

#include "backup/repository/statement.h"
#include "io/manager.h"
#include "rigkit/ostrel/ostrel.h"
#include "util/signal_context.h"

namespace rigkit::admin::cmd {

std::string BackupRepositoryDocsURL() {
  return ostrel::CurrentSettings().DocsSiteURL + "/rigkit-redir/dravin-backup-repository";
}

std::string RepositoryFlagHelp() {
  return "Path to the repository location. Must be specified in URL format, see " + BackupRepositoryDocsURL() +
         " for examples";
}

Result<std::shared_ptr<const backup::repository::Backend>> OpenBackend(config::Env& env, const std::string& location) {
  auto backend = backup::repository::NewBackend(env.BackgroundCtx, location, *env.Io);
  if (!backend) return Fail(backend.error());
  backup::repository::HideStatementSecrets(*env.Io, **backend);
  return std::shared_ptr<const backup::repository::Backend>(std::move(*backend));
}

Result<std::vector<backup::Backup>> ListSelectedBackups(config::Env& env, backup::repository::Repository& repo,
                                                       const backup::repository::BackupSelector& selector,
                                                       bool refresh) {
  const Context& ctx = env.BackgroundCtx;
  if (refresh) {
    if (auto st = repo.UpdateCache(ctx, *env.Fs, env.Paths.BackupCacheFilePath, *env.Io); !st) {
      return Fail(st.error());
    }
  }
  (void)env.Io->Spin("listing backups");
  return repo.List(ctx, *env.Io, selector);
}

Status SaveRepositoryCache(config::Env& env, backup::repository::Repository& repo) {
  if (!env.BackgroundCtx.Done()) {
    return repo.SaveCache(env.BackgroundCtx, *env.Fs, env.Paths.BackupCacheFilePath, *env.Io);
  }
  // What the run did before the interrupt is still recorded, under a
  // context of its own: the wait for the cache's lock, which another run
  // may hold, ends with its limit or with the operator's next interrupt,
  // and the run then says the cache was not saved.
  auto [ctx, end] = util::CleanupContext(env.BackgroundCtx, std::chrono::minutes(1));
  Status st = repo.SaveCache(ctx, *env.Fs, env.Paths.BackupCacheFilePath, *env.Io);
  end();
  return st;
}

}  // namespace rigkit::admin::cmd
