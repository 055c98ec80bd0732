/*
 * Restores selected backups by running one RESTORE statement after another on the master
 * aggregator. Run checks the cluster and opens the backend, then RestoreFromBackend lists and
 * validates the backups, builds a query for each valid one, asks for confirmation and starts the
 * executor. Each unit of work sends its outcome into a channel, and the reporting loop reads that
 * channel, prints and counts. No statement is sent before the plan has been confirmed. A backup
 * that fails does not hold up the others, but it turns the final status into an error.
 */
#include "admin/cmd/restore_backup.h"

#include <stop_token>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "admin/cmd/backup_common.h"
#include "admin/cmd/helpers.h"
#include "admin/cmd/validate_backup.h"
#include "backup/lowlevel/checks.h"
#include "backup/repository/repository.h"
#include "backup/repository/statement.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/outputv1/records.h"
#include "util/dry_run.h"
#include "util/outline/outline.h"
#include "util/path.h"
#include "util/printable.h"

namespace rigkit::admin::cmd {

namespace {

using backup::repository::Quote;

// "<backup name>/<database>.backup" below the repository. The name and the
// database come from a completion document in the store: one that would
// lead the server out of the backup's own directory is refused.
Result<std::string> restoreLocation(const backup::Backup& b) {
  // The check must come before the formatting, because both names become path elements. A record
  // with path "x/b1/" and database "db" yields "b1/db.backup".
  if (auto st = backup::CheckRecordNames(b); !st) return Fail(st.error());
  return fmt::format("{}/{}.backup", b.GetName(), b.DatabaseName);
}

}  // namespace

// The repository is checked first, so when the selector is wrong as well, the missing repository
// is the error shown.
Status CheckRestoreArgs(const RestoreOptions& o) {
  if (!o.Repository.IsSet()) return Fail(Error("flag --repository should be set"));
  return o.Selector.Validate();
}

// Two database names are in play: the location uses the one in the backup's record, the
// statement's target is `restoredName`. With a suffix of "_v2", database db of backup b1 is read
// from b1/db.backup and restored as db_v2.
Result<BackupQuery> newRestoreQuery(const backup::repository::Backend& backend, const backup::Backup& b,
                                    const std::string& restoredName) {
  auto location = restoreLocation(b);
  if (!location) return Fail(location.error());
  // BackupName takes the whole location below the repository here, not the bare name of the
  // backup.
  auto sql = backup::repository::GenQuery(
      backend, {.BackupName = *location, .DatabaseName = restoredName, .Type = backup::repository::QueryType::Restore});
  if (!sql) return Fail(sql.error());
  // The plan and the outcome lines name the backup where this run sends
  // the server: the repository it was given and the backup's checked name,
  // in the form the database records it. The record's own prefix is
  // whatever its writer put there, another place or lines of its own.
  return BackupQuery{.Path = util::JoinPath(backend.Path(), b.GetName()) + "/",
                     .BackupName = "",
                     .DatabaseName = restoredName,
                     .Scheme = backend.GetScheme(),
                     .SQLStatement = *sql};
}

Status commitRestoreChanges(config::Env& env, const std::vector<BackupQuery>& queries) {
  std::vector<std::string> lines;
  lines.reserve(queries.size());
  for (const auto& q : queries) {
    // The path comes from the backup's record: a line break of its own
    // would show as another planned action.
    lines.push_back(
        fmt::format("restore {} from {}://{}", Quote(q.DatabaseName), q.Scheme, util::EscapeControls(q.Path)));
  }
  // The status goes back unchanged, and the caller sends no statement when it is an error.
  return env.Io->CommitChanges(
      util::DryRunMessage("Rigkit will perform the following actions:", util::outline::OutlineStrings(lines)));
}

// `restores` only decides whether the spinner starts again. What ends the loop is the executor
// finishing or the context ending, so a wrong count would not make it stop early or hang.
std::pair<int, Status> processRestoreReports(const Context& ctx, config::Env& env,
                                             const util::Channel<restoreResult>& results,
                                             const util::ParallelDoneChan& done, int restores) {
  io::Manager& io = *env.Io;
  (void)io.Spin("restoring backups");
  // One token for the two events besides a result: the executor finishing
  // and the context ending.
  std::stop_source wake;
  // Both callbacks refer to `wake` and so are declared after it: they are destroyed first, and a
  // stop_callback's destructor waits for a call still running on another thread.
  std::stop_callback onDone(done.Token(), [&] { wake.request_stop(); });
  std::stop_callback onEnd(ctx.Token(), [&] { wake.request_stop(); });
  int failures = 0, received = 0;
  while (true) {
    // A stop request is permanent. Once `wake` has fired, each later call gets a token that is
    // already stopped, and the loop continues only as long as Receive still yields results.
    auto r = results.Receive(wake.get_token());
    if (r) {
      ++received;
      const auto& q = r->RestoreQuery;
      const std::string where = fmt::format("{}://{}", q.Scheme, util::EscapeControls(q.Path));
      if (r->Err) {
        (void)io.Fail(fmt::format("failed to restore {} from {}:\n{}\n", Quote(q.DatabaseName), where, r->Err->What()));
        ++failures;
      } else {
        (void)io.Succeed(fmt::format("successfully restored {} from {}", Quote(q.DatabaseName), where));
      }
      // With three restores the spinner comes back after the first and second result but not after
      // the third.
      if (received < restores) (void)io.Spin("restoring backups");
      continue;
    }
    // An interrupt wins over a finish seen at the same moment: restores cut
    // short are not reported as a mere count.
    if (ctx.Done()) {
      Status err = ctx.Err();
      (void)io.Fail(fmt::format("aborting ({})", err.error().What()));
      return {failures, err};
    }
    // Checked only when Receive came back empty, so a result in hand is reported and counted
    // before the loop can end.
    if (done.Done()) {
      io.StopSpin();
      return {failures, Ok()};
    }
  }
}

Status RestoreFromBackend(const Context& ctx, config::Env& env,
                          const std::shared_ptr<const backup::repository::Backend>& backend, const RestoreOptions& o) {
  io::Manager& io = *env.Io;
  auto repo = backup::repository::NewRepository(backend, env);
  auto listed = ListSelectedBackups(env, repo, o.Selector, o.NoCache);
  if (!listed) return Fail(listed.error());
  (void)io.Succeed("successfully listed backups");

  // An error here means the validation was interrupted. A backup found invalid is not an error of
  // the call; it arrives as an entry with Err set.
  auto validated = validateBackups(ctx, env, *listed, repo, o.FullChecksum);
  if (!validated) return Fail(validated.error());
  int failures = 0;
  std::vector<BackupQuery> queries;
  for (const auto& v : *validated) {
    if (v.Err) {
      // The reason was already printed while the results came in, so the backup is only counted
      // here.
      ++failures;
      continue;
    }
    // With prefix "new_" and suffix "_v2", db becomes new_db_v2. When both are empty the backup's
    // own database name is used.
    const std::string restored = o.DatabasePrefix + v.Backup.DatabaseName + o.DatabaseSuffix;
    auto q = newRestoreQuery(*backend, v.Backup, restored);
    // A record with unusable names, or one for which no statement can be generated, costs only
    // that backup. The short line goes to the user and the detail to the log.
    if (!q) {
      (void)io.Fail(fmt::format("failed to construct restore query for backup {}", Quote(v.Backup.BackupPath)));
      io.Logf("{}", q.error().What());
      ++failures;
      continue;
    }
    queries.push_back(std::move(*q));
  }

  // The connection is made before the plan is shown, so a master that cannot be reached ends the
  // run without asking the user to confirm anything.
  auto master = host_connector::NewMasterConnector(ctx, env, host_connector::Privilege::DravinctlGroup);
  if (!master) return Fail(master.error());
  // Stops here rather than asking for confirmation of an empty plan.
  if (queries.empty()) {
    return Fail(Error("no backups satisfy the criteria (use the flag \"--all\" if you want to restore all the backups)"));
  }
  if (auto st = commitRestoreChanges(env, queries); !st) return st;

  util::Channel<restoreResult> results;
  std::vector<util::ParallelWorkUnit> units;
  units.reserve(queries.size());
  const auto timeout = o.Timeout.Value();
  for (const auto& q : queries) {
    // Each unit owns copies of what it uses, since `q` refers to the loop's current element. The
    // copied channel must share its queue with the original, which is the one the reporting loop
    // reads.
    units.push_back([results, m = *master, q, timeout](const Context& uctx) {
      auto r = m.QueryWithTimeout(uctx, q.SQLStatement, timeout);
      // A failed statement travels as data in the result, so the units after it still run.
      results.Send({.RestoreQuery = q, .Err = r ? std::nullopt : std::optional<Error>(r.error())});
    });
  }
  // One worker: the server restores one database at a time, in list order.
  auto done = util::ParallelExecuteWithCancel(ctx, 1, std::move(units));
  auto [failed, st] = processRestoreReports(ctx, env, results, done, static_cast<int>(queries.size()));
  // An interrupted run returns the context's error in place of a count of failures.
  if (!st) return st;
  failures += failed;
  // The count covers invalid backups, queries that could not be built and failed statements,
  // measured against the whole listing. With 5 listed, 1 invalid and 1 failed statement, the
  // message says 2 out of 5.
  if (failures > 0) return Fail(Errorf("failed to restore {} backups out of {}", failures, listed->size()));
  return io.Output(outputv1::Success());
}

// The flags write into the options object when the command line is parsed, which is after this
// function has returned. PreRun and Run each hold a shared pointer to it, and that keeps it alive
// until then.
std::unique_ptr<rigkit::cmd::Command> RestoreBackup(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("restore-backup", "Restore one or more backups to the cluster",
                        "Restores a database from backup. This command runs RESTORE DATABASE on the Master Aggregator\n\n"
                        "Example:\n\n"
                        "dravin-admin restore-backup --repository file:///foo/bar --database \"database_1, database_2\"\n\n"
                        "dravin-admin restore-backup -r azure://foo/bar --all\n\n"
                        "dravin-admin restore-backup -r gs://foo/bar --name backup1\n");
  auto o = std::make_shared<RestoreOptions>();
  AddValueFlag(*cmd, "-r,--repository", o->Repository, RepositoryFlagHelp());
  cmd->App().add_flag("--full-checksum", o->FullChecksum, "Do a full crc32c check on each backup before restoring");
  o->Selector.AddFlags(*cmd);
  cmd->App().add_option("--database-suffix", o->DatabaseSuffix,
                        "Append the specified suffix to each database name created during restore");
  cmd->App().add_option("--database-prefix", o->DatabasePrefix,
                        "Prepend the specified prefix to each database name created during restore");
  cmd->App().add_flag("--no-cache", o->NoCache,
                      "This flag will force reads directly from the repositories bypassing the cache. The cache will "
                      "be updated.");
  AddValueFlag(*cmd, "--timeout", o->Timeout,
               "Maximum time to wait for backup to be restored (e.g., 30s, 10m, 1.5h); defaults to 24 hours");
  cmd->PreRun = [o]() { return CheckRestoreArgs(*o); };
  cmd->Run = [env, o]() -> Status {
    const Context& ctx = env->BackgroundCtx;
    // Comes first, so a failed health check ends the command before the repository is opened.
    if (auto st = backup::lowlevel::CheckClusterHealth(ctx, *env); !st) return st;
    auto backend = OpenBackend(*env, o->Repository.Value());
    if (!backend) return Fail(Wrap(backend.error(), "failed to restore backups"));
    // A file path means whatever the host opening it has at that place, so this scheme alone gets
    // an accessibility check before the listing.
    if ((*backend)->GetScheme() == backup::repository::kSchemeFile) {
      if (auto st = backup::lowlevel::VerifyAccessibility(ctx, *env, **backend); !st) return st;
    }
    return RestoreFromBackend(ctx, *env, *backend, *o);
  };
  return cmd;
}

}  // namespace rigkit::admin::cmd
