#include "rigkit/cmd/root.h"

#include <unistd.h>

#include <cstdio>

#include <CLI/CLI.hpp>

#include "io/manager.h"
#include "rigkit/outputv1/records.h"
#include "util/file_system.h"
#include "util/path.h"

namespace rigkit::cmd {

namespace {

// Path flag values: an existing file (or directory), stored absolute.
std::function<void(const std::string&)> pathSetter(std::shared_ptr<config::Env> env, std::string* target,
                                                   bool wantDir) {
  return [env, target, wantDir](const std::string& value) {
    if (value.empty()) throw CLI::ValidationError("cannot use an empty value");
    auto info = env->Fs->Stat(value);
    if (!info) {
      if (wantDir && Is(info.error(), util::ErrNotExist)) {
        throw CLI::ValidationError(fmt::format("open {}: directory does not exist", value));
      }
      throw CLI::ValidationError(info.error().What());
    }
    if (wantDir && !info->IsDir()) throw CLI::ValidationError("must be a path to a directory");
    if (!wantDir && info->IsDir()) throw CLI::ValidationError("must be a path to a file");
    auto abs = util::AbsPath(value);
    if (!abs) throw CLI::ValidationError(abs.error().What());
    *target = *abs;
  };
}

std::function<void(const std::string&)> positiveSetter(int* target) {
  return [target](const std::string& value) {
    long long n = 0;
    size_t used = 0;
    try {
      n = std::stoll(value, &used, 10);
    } catch (const std::exception&) {
      throw CLI::ValidationError(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", value));
    }
    if (used != value.size()) {
      throw CLI::ValidationError(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", value));
    }
    if (n <= 0) throw CLI::ValidationError("positive number expected");
    if (n > 1 << 30) throw CLI::ValidationError(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", value));
    *target = static_cast<int>(n);
  };
}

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
    auto opts = std::make_shared<config::EnvOptions>();
    CLI::App& app = root->App();
    app.require_subcommand(0, 1);

    app.add_option_function<std::string>("-c,--config", pathSetter(env, &opts->ConfigPath, false),
                                         "the Rigkit configuration file path")
        ->type_name("FILE_PATH");
    app.add_option_function<std::string>("--state-file", pathSetter(env, &opts->StateFilePath, false),
                                         "the Rigkit state file path")
        ->type_name("FILE_PATH");
    app.add_option_function<std::string>("--cache-file", pathSetter(env, &opts->CacheFilePath, false),
                                         "File path for the Rigkit node cache")
        ->type_name("FILE_PATH");
    app.add_option_function<std::string>("--backup-cache", pathSetter(env, &opts->BackupCacheFilePath, false),
                                         "File path for the backup cache")
        ->type_name("FILE_PATH")
        ->group("");
    app.add_option_function<std::string>("--runtime-dir", pathSetter(env, &opts->RuntimeDir, true),
                                         "where to put Rigkit runtime data")
        ->type_name("DIRECTORY_PATH");
    app.add_flag("-j,--json", opts->JSON, "Enable JSON output");
    app.add_flag("-y,--yes", opts->Yes,
                 "Enable non-interactive mode and assume the user would like to move forward with the proposed "
                 "actions by default");
    app.add_flag("-v,--verbosity", opts->Verbosity,
                 "Increase logging verbosity: valid values are 1, 2, 3. Usage -v=Count or --verbosity=Count");
    app.add_option_function<std::string>("--parallelism", positiveSetter(&opts->Parallelism),
                                         "Maximum amount of operations to be run in parallel")
        ->type_name("POSITIVE_INTEGER");
    app.add_option("--wrench", opts->Wrench, "Failure injection for testing")->delimiter(',')->group("");
    app.add_option_function<std::string>("--ssh-max-sessions", positiveSetter(&opts->MaxSSHSessionsPerHost),
                                         "Maximum number of SSH sessions to open per host, must be at least 3")
        ->type_name("POSITIVE_INTEGER");

    root->PersistentPreRun = [env, opts, init](Command& cmd) -> Status {
      if (cmd.Name() == "version" || cmd.Name() == "env") opts->SkipUserCheck = true;
      return init(*env, *opts);
    };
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
  env.Close();
  return st;
}

int ExitCode(config::Env& env, const Status& outcome) {
  if (outcome) return 0;
  if (auto rec = io::output::FormatterOf(outcome.error())) {
    (void)env.Io->Output(*rec);
    return 2;
  }
  env.Io->StopSpin();
  std::string text = outcome.error().What() + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  return 1;
}

}  // namespace rigkit::cmd
