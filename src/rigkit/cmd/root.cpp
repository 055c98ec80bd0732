/*
 * Builds the root command with its global flags, supplies the env and version subcommands, runs
 * the tree and turns the outcome into an exit code. Parsing fills one EnvOptions shared by the
 * flags and the root's pre-run, which passes it to the initialiser before the chosen command runs.
 * Command hooks therefore read paths and Io from the environment when they run, not when the tree
 * is built. ExitCode needs the outcome that ExecuteAndClose returns.
 */
#include "rigkit/cmd/root.h"

#include <cstdio>

#include <CLI/CLI.hpp>

#include "io/manager.h"
#include "rigkit/outputv1/records.h"
#include "util/file_system.h"
#include "util/path.h"
#include "util/pflag.h"
#include "util/pflag_cli11.h"

namespace rigkit::cmd {

namespace {

// Path flag values: an existing file (or directory), stored absolute.
std::function<Status(const std::string&)> pathSetter(std::shared_ptr<config::Env> env, std::string* target,
                                                     bool wantDir) {
  // The target is a raw pointer, so its owner must outlive the returned setter. It is written only
  // after every check has passed; a refused value leaves it as it was.
  return [env, target, wantDir](const std::string& value) -> Status {
    if (value.empty()) return Fail(Error("cannot use an empty value"));
    auto info = env->Fs->Stat(value);
    if (!info) {
      // Only a missing directory gets its own wording; a missing file or another Stat failure
      // keeps the original error.
      if (wantDir && Is(info.error(), util::ErrNotExist)) {
        return Fail(Errorf("open {}: directory does not exist", value));
      }
      return Fail(info.error());
    }
    if (wantDir && !info->IsDir()) return Fail(Error("must be a path to a directory"));
    if (!wantDir && info->IsDir()) return Fail(Error("must be a path to a file"));
    auto abs = util::AbsPath(value);
    if (!abs) return Fail(abs.error());
    *target = *abs;
    return Ok();
  };
}

std::function<Status(const std::string&)> positiveSetter(int* target) {
  return [target](const std::string& value) -> Status {
    util::PflagPositiveInt n;
    if (auto s = n.Set(value); !s) return s;
    // The bound is tested before the cast, so the value fits an int: 1073741824 is accepted,
    // 1073741825 is refused.
    if (n.Value() > 1 << 30) return Fail(Error("out of range"));
    *target = static_cast<int>(n.Value());
    return Ok();
  };
}

// A global flag with a value, every occurrence going to `set`.
CLI::Option* addValueFlag(CLI::App& app, const std::string& name, std::function<Status(const std::string&)> set,
                          const std::string& help, const std::string& typeName) {
  CLI::Option* opt = app.add_option(name, help);
  opt->type_name(typeName);
  opt->expected(1);
  opt->allow_extra_args(false);
  // The library's default policy rejects a repeated option. Taking all lets --parallelism 2
  // --parallelism 4 through, with both values checked and the later one kept.
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return util::EachValue(opt, std::move(set));
}

// Help asked for by flag is printed before the pre-run, when there may be no Io yet; the text then
// goes straight to stdout.
void printHelpTo(config::Env& env, const std::string& text) {
  if (env.Io) {
    env.Io->StopSpin();
    (void)env.Io->Write(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

}  // namespace

RootCmdFn MakeRootCmd(RootCmdConfig cfg) {
  return [cfg](std::shared_ptr<config::Env> env, Initialiser init) {
    auto root = std::make_unique<Command>(cfg.Name, cfg.ShortHelp, cfg.LongHelp);
    // Made anew for each root. The flags hold plain pointers into it, and the pre-run's captured
    // shared pointer keeps it alive as long as the root holds that hook.
    auto opts = std::make_shared<config::EnvOptions>();
    CLI::App& app = root->App();
    // Zero subcommands are allowed so that a bare call reaches the root's Run and prints help.
    app.require_subcommand(0, 1);

    addValueFlag(app, "-c,--config", pathSetter(env, &opts->ConfigPath, false), "the Rigkit configuration file path",
                 "FILE_PATH");
    addValueFlag(app, "--state-file", pathSetter(env, &opts->StateFilePath, false), "the Rigkit state file path",
                 "FILE_PATH");
    addValueFlag(app, "--cache-file", pathSetter(env, &opts->CacheFilePath, false),
                 "File path for the Rigkit node cache", "FILE_PATH");
    // An empty group name keeps the flag out of the help text while it still parses.
    addValueFlag(app, "--backup-cache", pathSetter(env, &opts->BackupCacheFilePath, false),
                 "File path for the backup cache", "FILE_PATH")
        ->group("");
    addValueFlag(app, "--runtime-dir", pathSetter(env, &opts->RuntimeDir, true), "where to put Rigkit runtime data",
                 "DIRECTORY_PATH");
    app.add_flag("-j,--json", opts->JSON, "Enable JSON output");
    app.add_flag("-y,--yes", opts->Yes,
                 "Enable non-interactive mode and assume the user would like to move forward with the proposed "
                 "actions by default");
    // Execute rewrites -v=2 to --verbosity=2 before parsing, so both forms arrive here alike.
    app.add_flag("-v,--verbosity", opts->Verbosity,
                 "Increase logging verbosity: valid values are 1, 2, 3. Usage -v=Count or --verbosity=Count");
    addValueFlag(app, "--parallelism", positiveSetter(&opts->Parallelism),
                 "Maximum amount of operations to be run in parallel", "POSITIVE_INTEGER");
    // The delimiter splits one argument into several entries: a,b gives a and b.
    app.add_option("--wrench", opts->Wrench, "Failure injection for testing")->delimiter(',')->group("");
    addValueFlag(app, "--ssh-max-sessions", positiveSetter(&opts->MaxSSHSessionsPerHost),
                 "Maximum number of SSH sessions to open per host, must be at least 3", "POSITIVE_INTEGER");

    root->PersistentPreRun = [env, opts, init](Command& cmd) -> Status {
      // Has to be set before init reads the options. The match is on the name alone, so a nested
      // command called env or version would skip the check too.
      if (cmd.Name() == "version" || cmd.Name() == "env") opts->SkipUserCheck = true;
      return init(*env, *opts);
    };
    // A plain pointer is enough, because the command owns the hook that uses it, and returning the
    // unique_ptr does not move the object.
    Command* self = root.get();
    root->Run = [env, self]() -> Status {
      printHelpTo(*env, self->Help());
      return Ok();
    };
    return root;
  };
}

std::unique_ptr<Command> Env(std::shared_ptr<config::Env> env) {
  auto cmd = std::make_unique<Command>("env", "Display the Rigkit runtime environment");
  cmd->Run = [env]() -> Status {
    // Filled inside Run because the paths depend on flags that are not yet parsed when the command
    // is built.
    outputv1::Env rec;
    rec.ConfigFile = env->Paths.ConfigPath;
    rec.StateFile = env->Paths.StateFilePath;
    rec.CacheFile = env->Paths.CacheFilePath;
    rec.BackupCacheFile = env->Paths.BackupCacheFilePath;
    rec.SessionDir = env->Paths.SessionDir;
    rec.SSHBinary = env->Paths.SSHBinaryPath;
    return env->Io->Output(rec);
  };
  return cmd;
}

std::unique_ptr<Command> Version(std::shared_ptr<config::Env> env) {
  auto cmd = std::make_unique<Command>("version", "Display the Rigkit version");
  cmd->Run = [env]() -> Status {
    outputv1::Version rec;
    rec.VersionText = env->Version;
    rec.CommitHash = env->CommitHash;
    return env->Io->Output(rec);
  };
  return cmd;
}

Status ExecuteAndClose(config::Env& env, Command& root, const std::vector<std::string>& args) {
  Status st = Execute(root, args, [&env](const std::string& text) { printHelpTo(env, text); });
  // Reached after a failed command as well, since Execute turns exceptions thrown by the hooks
  // into a Status.
  env.Close();
  return st;
}

int ExitCode(config::Env& env, const Status& outcome) {
  if (outcome) return 0;
  // An error that carries an output record is written as a record and gives 2, which lets a script
  // tell it from a plain error, which gives 1.
  if (auto rec = io::output::FormatterOf(outcome.error())) {
    (void)env.Io->Output(*rec);
    return 2;
  }
  // Through the manager, so that a secret that the failing command had
  // registered is masked here too; it stops the spinner first.
  (void)env.Io->WriteErrorLine(outcome.error().What() + "\n");
  return 1;
}

}  // namespace rigkit::cmd
