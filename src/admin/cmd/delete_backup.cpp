/*
 * Deletes the backups that a selector picks from one repository, once the operator has confirmed
 * the list of names. The hooks check the flags and open the storage backend; DeleteBackups then
 * lists the matches, asks, and removes them one at a time through a single repository object. A
 * failed deletion is counted and does not end the loop, and the cache is saved before that count
 * decides the result.
 */
#include "admin/cmd/delete_backup.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "admin/cmd/backup_common.h"
#include "admin/cmd/helpers.h"
#include "backup/repository/location.h"
#include "backup/repository/repository.h"
#include "io/manager.h"
#include "rigkit/outputv1/records.h"
#include "util/dry_run.h"
#include "util/outline/outline.h"
#include "util/printable.h"

namespace rigkit::admin::cmd {

using backup::repository::Quote;

Status commitDeleteChanges(config::Env& env, const std::vector<backup::Backup>& backups) {
  std::vector<std::string> names;
  names.reserve(backups.size());
  // Each name is one action line: a line break of its own would show as
  // another backup about to be deleted.
  for (const auto& b : backups) names.push_back(util::EscapeControls(b.GetName()));
  return env.Io->CommitChanges(util::DryRunMessage("The following backups are about to be deleted:",
                                                   util::outline::OutlineStrings(names)));
}

Status DeleteBackups(const Context& ctx, config::Env& env,
                     const std::shared_ptr<const backup::repository::Backend>& backend, const DeleteOptions& o) {
  io::Manager& io = *env.Io;
  auto repo = backup::repository::NewRepository(backend, env);
  auto listed = ListSelectedBackups(env, repo, o.Selector, o.NoCache);
  if (!listed) return Fail(listed.error());
  (void)io.Succeed("successfully listed backups");
  // An empty selection is an error and not a success, so a mistyped filter does not look like a
  // finished deletion.
  if (listed->empty()) {
    return Fail(
        Error("no backups satisfy the criteria (use the flag \"--all\" if you want to delete all the backups)"));
  }
  if (auto st = commitDeleteChanges(env, *listed); !st) return st;

  // Counts failed deletions and those skipped after an interrupt alike. With 5 backups selected
  // and an interrupt after 2 were deleted, the loop still visits the other 3, and the run ends
  // with "failed to delete 3 out of 5 backups".
  size_t failing = 0;
  for (const auto& b : *listed) {
    const std::string name = Quote(b.GetName());
    // After an interrupt the backups not yet reached are left alone, in the
    // store and in the cache: deleting them would only take them out of the
    // cache while their objects stay.
    if (ctx.Done()) {
      ++failing;
      continue;
    }
    (void)io.Spin(fmt::format("deleting {}", name));
    Status st = repo.Delete(ctx, b);
    if (!st) {
      (void)io.Fail(fmt::format("failed to delete {}:\n{}\n", name, st.error().What()));
      ++failing;
      continue;
    }
    (void)io.Succeed(fmt::format("successfully deleted {}", name));
  }
  io.StopSpin();
  // Saved even when some deletions failed, so that the ones that succeeded are reflected in the
  // cache. If saving fails, that error is returned in place of the count.
  if (auto st = SaveRepositoryCache(env, repo); !st) return st;
  if (failing > 0) return Fail(Errorf("failed to delete {} out of {} backups", failing, listed->size()));
  return io.Output(outputv1::Success());
}

std::unique_ptr<rigkit::cmd::Command> DeleteBackup(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("delete-backup", "Delete backups");
  auto o = std::make_shared<DeleteOptions>();
  AddValueFlag(*cmd, "-r,--repository", o->Repository, RepositoryFlagHelp());
  o->Selector.AddFlags(*cmd);
  cmd->App().add_flag("--no-cache", o->NoCache, kNoCacheHelp);
  cmd->PreRun = [o]() -> Status {
    if (!o->Repository.IsSet()) return Fail(Error("flag \"--repository\" should be set"));
    return o->Selector.Validate();
  };
  cmd->Run = [env, o]() -> Status {
    auto backend = OpenBackend(*env, o->Repository.Value());
    if (!backend) return Fail(backend.error());
    return DeleteBackups(env->BackgroundCtx, *env, backend.value(), *o);
  };
  return cmd;
}

}  // namespace rigkit::admin::cmd
