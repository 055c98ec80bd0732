/*
 * Backs up databases to a repository by running one generated statement per database on the master
 * aggregator and then looking each new backup up in the repository. Names come from the command
 * line, from a glob matched against the cluster's databases, or from both, and are held in a set
 * so that a repeated name is backed up once. Statements are all generated before the plan is
 * shown, and nothing is backed up until it is confirmed. Trouble with a single database is counted
 * and the others go on; trouble with the cluster-wide lookups ends the run. The cache is saved
 * afterwards whether or not the backups succeeded.
 */
#include "admin/cmd/create_backup.h"

#include <ctime>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "admin/cmd/backup_common.h"
#include "admin/cmd/helpers.h"
#include "backup/lowlevel/checks.h"
#include "backup/repository/location.h"
#include "backup/repository/repository.h"
#include "backup/repository/statement.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "rigkit/outputv1/records.h"
#include "rigkit/queries/reads.h"
#include "util/dry_run.h"
#include "util/outline/outline.h"
#include "util/path.h"
#include "util/printable.h"
#include "util/process_random.h"

namespace rigkit::admin::cmd {

namespace {

using backup::repository::Quote;

// Counted in bytes, so a name in a multi-byte script keeps fewer than ten characters.
constexpr size_t kClusterNameBytes = 10;

// At most `n` bytes of `s`, never ending inside a UTF-8 character.
std::string cutUTF8(const std::string& s, size_t n) {
  // The loop below steps back while the first byte to be dropped is a UTF-8 continuation byte.
  // Nine ASCII letters and a two-byte é make 11 bytes: with n at 10, byte 10 is a continuation, so
  // end moves to 9 and the whole é is dropped.
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The backup's keys name the database as one element of their path.
bool validPathComponent(const std::string& db) { return db.find('/') == std::string::npos; }

// Used on names typed by the user, where one bad name refuses the whole command before it starts.
Status refuseSlash(const std::string& db) {
  if (validPathComponent(db)) return Ok();
  return Fail(Errorf("cannot back up the database {}: a database whose name holds \"/\" cannot be named in a backup",
                     Quote(db)));
}

std::string commitCreateMessage(const std::vector<BackupQuery>& queries) {
  util::outline::Tree actions;
  std::vector<std::string> lines;
  for (const auto& q : queries) {
    // The path is escaped because it contains cluster and database names, whose control characters
    // could otherwise upset the terminal.
    lines.push_back(
        fmt::format("backup {} to {}://{}", Quote(q.DatabaseName), q.Scheme, util::EscapeControls(q.Path)));
  }
  return util::DryRunMessage("Rigkit will perform the following actions:", util::outline::OutlineStrings(lines));
}

}  // namespace

std::string NewBackupName(std::chrono::system_clock::time_point now, int number, const std::string& clusterID,
                          const std::string& clusterName, const std::string& database) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // UTC keeps names from depending on the machine's time zone.
  gmtime_r(&t, &tm);
  std::string cluster = cutUTF8(clusterName, kClusterNameBytes);
  // The name is one element of a key and of the statement's path: a
  // separator or a NUL in the cluster's name would make it a backup that
  // no listing, restore or deletion takes as one.
  for (char& c : cluster) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  // tm_year counts from 1900 and tm_mon from zero, hence the additions. The number follows the
  // seconds directly, padded to six digits: 07:08:09 with number 42 gives T070809000042.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}{:02d}{:02d}{:06d}-{}-{}-{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, number, clusterID, cluster, database);
}

Result<BackupQuery> newQuery(const backup::repository::Backend& backend, const std::string& clusterID,
                             const std::string& clusterName, const std::string& database) {
  // The random number tells apart backups of the same database that are named within the same
  // second.
  const int number = static_cast<int>(util::ProcessRandomBetween(0, 999999));
  std::string name = NewBackupName(std::chrono::system_clock::now(), number, clusterID, clusterName, database);
  auto sql = backup::repository::GenQuery(backend, {.BackupName = name, .DatabaseName = database,
                                                    .Type = backup::repository::QueryType::Backup});
  if (!sql) return Fail(sql.error());
  // Path and statement are both derived from the one name generated above, and BackupName keeps it
  // for the lookup after the backup.
  return BackupQuery{.Path = util::JoinPath(backend.Path(), name),
                     .BackupName = name,
                     .DatabaseName = database,
                     .Scheme = backend.GetScheme(),
                     .SQLStatement = *sql};
}

Status CheckCreateArgs(const CreateOptions& o) {
  if (!o.Repository.IsSet()) return Fail(Error("flag \"--repository\" should be set"));
  // Either source of names is enough; a glob that matches nothing is noticed later, once the
  // cluster has been asked.
  if (o.Databases.empty() && !o.Glob.IsSet()) return Fail(Error("at least one database name should be indicated"));
  for (const auto& db : o.Databases) {
    if (auto st = refuseSlash(db); !st) return st;
  }
  return Ok();
}

// The set is taken by value because glob matches are added to it, which leaves the caller's set as
// it was.
Status BackupDatabasesToBackend(const Context& ctx, config::Env& env, std::set<std::string> databases,
                                const util::PflagGlob& glob, std::chrono::nanoseconds timeout,
                                const std::shared_ptr<const backup::repository::Backend>& backend) {
  // The accessibility check applies to file repositories and comes before the master is contacted.
  if (backend->GetScheme() == backup::repository::kSchemeFile) {
    if (auto st = backup::lowlevel::VerifyAccessibility(ctx, env, *backend); !st) return st;
  }
  auto master = host_connector::NewMasterConnector(ctx, env, Privilege::DravinctlGroup);
  if (!master) return Fail(master.error());
  if (glob.IsSet()) {
    auto names = queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, *master);
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      if (glob.Match(n)) databases.insert(n);
    }
    // Fails just when the glob found nothing and no database was named. With one name given and no
    // match, the run continues with that name.
    if (databases.empty()) return Fail(Errorf("no existing databases match {}", glob.String()));
  }
  auto extended = queries::ShowDatabasesExtended(ctx, *master);
  if (!extended) return Fail(extended.error());
  // A database counts as ready when its State is exactly "online"; another state or a missing
  // State column puts it here. A name absent from the listing is not held back, so the backup
  // statement is what decides about it.
  std::set<std::string> notReady;
  for (const auto& row : *extended) {
    auto state = row.find("State");
    auto name = row.find("Database");
    if (name == row.end()) continue;
    if (state == row.end() || state->second != "online") notReady.insert(name->second);
  }

  (void)env.Io->Spin("generating queries");
  auto clusterID = queries::GetClusterID(ctx, *master);
  if (!clusterID) return Fail(Wrap(clusterID.error(), "failed to generate backup queries"));
  auto clusterName = queries::GetClusterName(ctx, *master);
  if (!clusterName) return Fail(Wrap(clusterName.error(), "failed to generate backup queries"));

  // Shared by the generating and the executing loop, so the final count covers both. Of five
  // databases, one held back as not ready and one failing in its statement are reported as 2 out
  // of 5.
  int failures = 0;
  std::vector<BackupQuery> queries;
  for (const auto& db : databases) {
    // A name given on the command line was refused before the run; one that
    // --include found fails alone, and the others are still backed up.
    if (!validPathComponent(db)) {
      (void)env.Io->Fail(fmt::format("cannot back up database {}: its name is not a valid path component", Quote(db)));
      ++failures;
      continue;
    }
    if (notReady.contains(db)) {
      (void)env.Io->Fail(fmt::format(
          "Database {} has not finished recovering. Inspect SHOW DATABASES EXTENDED to see the recovery progress",
          Quote(db)));
      ++failures;
      continue;
    }
    auto q = newQuery(*backend, *clusterID, *clusterName, db);
    if (!q) {
      (void)env.Io->Fail(fmt::format("failed to generate a backup query for {}:\n{}\n", Quote(db), q.error().What()));
      ++failures;
      continue;
    }
    queries.push_back(std::move(*q));
  }
  // The spinner is stopped before the confirmation is shown.
  env.Io->StopSpin();
  // When no database got a statement there is nothing to confirm, so the run ends here with an
  // error.
  if (queries.empty()) return Fail(Error("failed to generate backup queries"));
  if (auto st = env.Io->CommitChanges(commitCreateMessage(queries)); !st) return st;

  auto repo = backup::repository::NewRepository(backend, env);
  for (const auto& q : queries) {
    const std::string where = fmt::format("{}://{}", q.Scheme, util::EscapeControls(q.Path));
    (void)env.Io->Spin(fmt::format("backing up {} to {}", Quote(q.DatabaseName), where));
    // The timeout applies to each statement separately, not to the run as a whole.
    auto r = master->QueryWithTimeout(ctx, q.SQLStatement, timeout);
    if (!r) {
      (void)env.Io->Fail(fmt::format("failed to backup {} to {}:\n{}\n", Quote(q.DatabaseName), where, r.error().What()));
      ++failures;
      continue;
    }
    // A statement that returned without error is not yet counted as a backup: it must also be
    // found in the repository under the generated name, or it is a failure.
    auto b = repo.Get(ctx, q.BackupName, q.DatabaseName);
    if (!b) {
      (void)env.Io->Fail(fmt::format("failed to verify that {} is backed up to {}:\n{}\n", Quote(q.DatabaseName), where,
                                     b.error().What()));
      ++failures;
      continue;
    }
    (void)env.Io->Succeed(fmt::format("successfully backed up {} to {}", Quote(q.DatabaseName), where));
  }
  env.Io->StopSpin();
  if (failures > 0) return Fail(Errorf("failed to create {} backup(s) out of {}", failures, databases.size()));
  return Ok();
}

std::unique_ptr<rigkit::cmd::Command> CreateBackup(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand(
      "create-backup", "Back up one or more databases to a repository",
      "Back up one or more databases to a repository. This command runs BACKUP DATABASE on the Master Aggregator with "
      "automatically configured options based on the specified backup repository\n\n"
      "Examples:\n\n"
      "dravin-admin create-backup --repository file:///foo/bar database_1 database_2\n\n"
      "dravin-admin create-backup database_1 -r azure://foo/bar database_2\n\n"
      "dravin-admin create-backup -r gs://foo/bar database_1\n");
  auto o = std::make_shared<CreateOptions>();
  AddValueFlag(*cmd, "-r,--repository", o->Repository, RepositoryFlagHelp());
  AddValueFlag(*cmd, "--include", o->Glob, "Backup all databases matching GLOB (e.g. *, foo*, *bar)");
  AddValueFlag(*cmd, "--timeout", o->Timeout,
               "Maximum time to wait for backup to be created (e.g., 30s, 10m, 1.5h); defaults to 24 hours");
  // Zero names are accepted by the parser because --include can supply them; CheckCreateArgs
  // refuses the case where both are missing.
  cmd->App().add_option("DATABASE_NAME", o->Databases, "")->expected(0, -1);
  cmd->PreRun = [o]() { return CheckCreateArgs(*o); };
  cmd->Run = [env, o]() -> Status {
    const Context& ctx = env->BackgroundCtx;
    // Cluster health is checked before the repository is opened, so an unhealthy cluster ends the
    // command early.
    if (auto st = backup::lowlevel::CheckClusterHealth(ctx, *env); !st) return st;
    auto backend = OpenBackend(*env, o->Repository.Value());
    if (!backend) return Fail(backend.error());
    std::set<std::string> names(o->Databases.begin(), o->Databases.end());
    auto repo = backup::repository::NewRepository(*backend, *env);
    Status backed = BackupDatabasesToBackend(ctx, *env, names, o->Glob, o->Timeout.Value(), *backend);
    // Saved before the backup status is examined, because a run that failed for some databases may
    // have succeeded for others.
    Status saved = SaveRepositoryCache(*env, repo);
    // The backup error takes precedence as the command's result, and a save failure beside it is
    // merely printed. When the backups succeeded, a failed save becomes the command's error.
    if (!backed) {
      if (!saved) (void)env->Io->Fail(fmt::format("failed to save backup cache: {}", saved.error().What()));
      return backed;
    }
    if (!saved) return saved;
    return env->Io->Output(outputv1::Success());
  };
  return cmd;
}

}  // namespace rigkit::admin::cmd
