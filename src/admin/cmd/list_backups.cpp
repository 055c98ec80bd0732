/*
 * Lists the backups of a repository that match the selector. PreRun settles the output format and
 * rejects bad flag combinations, then Run opens the backend and hands it to ListFromBackend, which
 * fetches the list and outputs it as one record. Run reads the repository value without testing
 * it, so it depends on PreRun having succeeded first.
 */
#include "admin/cmd/list_backups.h"

#include <CLI/CLI.hpp>

#include "admin/cmd/backup_common.h"
#include "admin/cmd/helpers.h"
#include "io/manager.h"
#include "rigkit/outputv1/backup_list.h"

namespace rigkit::admin::cmd {

Status ListFromBackend(const Context&, config::Env& env,
                       const std::shared_ptr<const backup::repository::Backend>& backend, const ListOptions& o) {
  auto repo = backup::repository::NewRepository(backend, env);
  // The selector and the cache choice are applied in this call, so what comes back is already the
  // final selection.
  auto listed = ListSelectedBackups(env, repo, o.Selector, o.NoCache);
  if (!listed) return Fail(listed.error());
  (void)env.Io->Succeed("successfully listed backups");
  outputv1::BackupList rec;
  // The list is moved into the record, so `listed` must not be read after this.
  rec.Backups = std::move(*listed);
  return env.Io->Output(rec);
}

std::unique_ptr<rigkit::cmd::Command> ListBackups(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("list-backups", "List backups",
                        "List backups\n"
                        "The output is human readable, with JSON and quiet as an alternative format\n"
                        "By default, this command will list all the latest backups.\n"
                        "By default, we use info in our cache. To change this behavior use --no-cache flag.\n\n"
                        "Examples:\n\n"
                        "dravin-admin list-backups --repository file:///foo/bar\n\n"
                        "dravin-admin list-backups -r azure://foo/bar --all --no-cache\n\n"
                        "dravin-admin list-backups -r gs://foo/bar --database database_1 --database database_2\n");
  auto o = std::make_shared<ListOptions>();
  AddValueFlag(*cmd, "-r,--repository", o->Repository, RepositoryFlagHelp() + ".");
  o->Selector.AddFlags(*cmd);
  cmd->App().add_flag("-q,--quiet", o->Quiet, "Only display backup names.");
  cmd->App().add_flag("--no-cache", o->NoCache, kNoCacheHelp);
  cmd->PreRun = [env, o]() -> Status {
    if (o->Quiet) {
      // The test must come before SetFormat, which replaces the current format and would hide that
      // JSON had been asked for.
      if (env->Io->GetFormat() == io::output::Format::JSON) {
        return Fail(Error("the --quiet (-q) flag may not be used with --json (-j)"));
      }
      env->Io->SetFormat(io::output::Format::Quiet);
    }
    // A missing repository is reported ahead of any selector error, because Validate runs last.
    if (!o->Repository.IsSet()) return Fail(Error("the --repository flag is required"));
    return o->Selector.Validate();
  };
  cmd->Run = [env, o]() -> Status {
    auto backend = OpenBackend(*env, o->Repository.Value());
    if (!backend) return Fail(backend.error());
    return ListFromBackend(env->BackgroundCtx, *env, *backend, *o);
  };
  return cmd;
}

}  // namespace rigkit::admin::cmd
