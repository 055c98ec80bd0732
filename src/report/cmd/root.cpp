/*
 * Defines the root command, attaches the subcommands to it and locates the running program's file,
 * whose path `collect` needs for its uploads.
 */
#include "report/cmd/root.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>

#include <cerrno>

#include "report/cmd/check.h"
#include "report/cmd/collect.h"
#include "report/cmd/collect_local.h"
#include "util/file_system.h"

namespace rigkit::report::cmd {

const rigkit::cmd::RootCmdFn Root = rigkit::cmd::MakeRootCmd({
    .Name = "dravin-report",
    .ShortHelp = "dravin-report creates and diagnoses Dravin cluster reports",
    .LongHelp = "",
});

void AddCommands(rigkit::cmd::Command& root, const std::shared_ptr<config::Env>& env,
                 const std::string& executablePath) {
  root.Add(CollectLocal(env));
  root.Add(CollectCommand(env, executablePath));
  root.Add(Check(env));
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  if (realpath("/proc/self/exe", buf) != nullptr) return std::string(buf);
  // Saved at once because the fallback's realpath may overwrite errno; the final error reports
  // this first failure.
  int err = errno;
  // Without /proc (a bare chroot), the path the kernel was asked to run.
  const char* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  // getauxval gives 0 when the entry is absent, hence the null check. A relative name resolves
  // against the current directory, so this works only while that is unchanged since start.
  if (execfn != nullptr && realpath(execfn, buf) != nullptr) return std::string(buf);
  return Fail(util::PathError("realpath", "/proc/self/exe", err));
}

}  // namespace rigkit::report::cmd
