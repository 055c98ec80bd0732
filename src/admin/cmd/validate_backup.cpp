/*
 * Checks backups in parallel and turns the outcomes into printed lines and one final status.
 * validateBackups makes a unit of work per backup, each unit sends its outcome into a channel, and
 * processCheckReports drains that channel until the executor finishes or the context ends. An
 * invalid backup is an entry in the results, not an error of these two functions. That lets
 * ValidateRepository count the invalid ones and lets a restore go on with the rest.
 */
#include "admin/cmd/validate_backup.h"

#include <stop_token>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "admin/cmd/backup_common.h"
#include "admin/cmd/helpers.h"
#include "io/manager.h"
#include "rigkit/outputv1/records.h"
#include "util/printable.h"

namespace rigkit::admin::cmd {

// `checks` only controls the spinner. The size of the returned list is the number of results
// received, whatever count was passed in.
Result<std::vector<validateResult>> processCheckReports(const Context& ctx, config::Env& env,
                                                        const util::Channel<validateResult>& results,
                                                        const util::ParallelDoneChan& done, int checks) {
  io::Manager& io = *env.Io;
  (void)io.Spin("checking backups");
  // One token for the two events besides a result: the executor finishing
  // and the context ending.
  std::stop_source wake;
  // A stop_callback whose token is already stopped runs at once in its constructor, so an executor
  // that finished before this line still wakes the loop.
  std::stop_callback onDone(done.Token(), [&] { wake.request_stop(); });
  std::stop_callback onEnd(ctx.Token(), [&] { wake.request_stop(); });
  std::vector<validateResult> out;
  while (true) {
    auto r = results.Receive(wake.get_token());
    if (r) {
      const std::string name = util::EscapeControls(r->Backup.GetName());
      if (r->Err) {
        (void)io.Fail(fmt::format("{} is not valid:\n{}\n", name, r->Err->What()));
      } else {
        (void)io.Succeed(fmt::format("{} is valid", name));
      }
      // The move empties the received result, so the name and the error have to be read before it.
      out.push_back(std::move(*r));
      if (static_cast<int>(out.size()) < checks) (void)io.Spin("checking backups");
      continue;
    }
    // An interrupt wins over a finish seen at the same moment: what was
    // cut short is not reported as checked.
    if (ctx.Done()) {
      Status err = ctx.Err();
      (void)io.Fail(fmt::format("aborting ({})", err.error().What()));
      // The results gathered so far are dropped: a caller gets either a list from a finished run
      // or an error, not a partial list that looks complete.
      return Fail(err.error());
    }
    if (done.Done()) {
      io.StopSpin();
      return out;
    }
  }
}

Result<std::vector<validateResult>> validateBackups(const Context& ctx, config::Env& env,
                                                    const std::vector<backup::Backup>& backups,
                                                    const backup::repository::Repository& repo, bool full) {
  util::Channel<validateResult> results;
  std::vector<util::ParallelWorkUnit> units;
  units.reserve(backups.size());
  for (const auto& b : backups) {
    // The backup is copied into the unit because `b` is a reference to the caller's element, while
    // `repo` is shared by reference among the units.
    units.push_back([results, &repo, b, full](const Context& uctx) {
      Status st = repo.Validate(uctx, {.Backup = b, .Full = full});
      // Success and failure both send one result, so the loop has a line to print for each unit
      // that has run.
      results.Send({.Backup = b, .Err = st ? std::nullopt : std::optional<Error>(st.error())});
    });
  }
  auto done = util::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units));
  return processCheckReports(ctx, env, results, done, static_cast<int>(backups.size()));
}

Status ValidateRepository(const Context& ctx, config::Env& env,
                          const std::shared_ptr<const backup::repository::Backend>& backend,
                          const ValidateOptions& o) {
  io::Manager& io = *env.Io;
  auto repo = backup::repository::NewRepository(backend, env);
  auto listed = ListSelectedBackups(env, repo, o.Selector, o.NoCache);
  if (!listed) return Fail(listed.error());
  (void)io.Succeed(fmt::format("successfully listed backups (got {} backup(s))", listed->size()));
  // Without this check a selection that matches nothing would have no invalid backups and end as a
  // success.
  if (listed->empty()) {
    return Fail(Error("no backups satisfy the criteria (use the flag \"--all\" if you want to check all the backups)"));
  }
  auto results = validateBackups(ctx, env, *listed, repo, o.FullChecksum);
  if (!results) return Fail(results.error());
  size_t invalid = 0;
  // has_value() adds 1 for an invalid backup and 0 for a valid one.
  for (const auto& r : *results) invalid += r.Err.has_value();
  // The two messages differ only in grammar: 2 invalid of 5 gives "2 backups (out of 5) are not
  // valid". With none invalid, both tests fall through to the success output.
  if (invalid == 1) return Fail(Errorf("1 backup (out of {}) is not valid", listed->size()));
  if (invalid > 1) return Fail(Errorf("{} backups (out of {}) are not valid", invalid, listed->size()));
  return io.Output(outputv1::Success());
}

std::unique_ptr<rigkit::cmd::Command> ValidateBackup(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("validate-backup", "Verify that one or more backups are correct",
                        "Verify that one or more backups are correct\n\n"
                        "Example:\n\n"
                        "dravin-admin validate-backup --repository file:///foo/bar\n\n"
                        "dravin-admin validate-backup -r azure://foo/bar --all\n\n"
                        "dravin-admin validate-backup -r gs://foo/bar --database database_1 --database database_2\n");
  // Shared by the flags and both callbacks, since parsing and running happen after this function
  // returns.
  auto o = std::make_shared<ValidateOptions>();
  AddValueFlag(*cmd, "-r,--repository", o->Repository,
               "Path to the repository location. Must be specified in a URL format, see " + BackupRepositoryDocsURL() +
                   " for examples");
  o->Selector.AddFlags(*cmd);
  cmd->App().add_flag("--full-checksum", o->FullChecksum, "Do a full crc32c check on each backup");
  cmd->App().add_flag("--no-cache", o->NoCache, kNoCacheHelp);
  cmd->PreRun = [o]() -> Status {
    if (!o->Repository.IsSet()) return Fail(Error("the --repository flag is required"));
    return o->Selector.Validate();
  };
  // Opens only the backend; the cluster health check that a restore starts with is not made here.
  cmd->Run = [env, o]() -> Status {
    auto backend = OpenBackend(*env, o->Repository.Value());
    if (!backend) return Fail(backend.error());
    return ValidateRepository(env->BackgroundCtx, *env, *backend, *o);
  };
  return cmd;
}

}  // namespace rigkit::admin::cmd
