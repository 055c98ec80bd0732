/*
 * Builds the `check` command and opens the report it is to judge. PreRun validates the flags and
 * the report path, then Run makes the report readable and hands it with the chosen checkers to the
 * driver. A directory is read in place; an archive is unpacked into memory, or to a temporary
 * directory when it is too large. The flags are shared by both callbacks, which run after Check
 * has returned.
 */
#include "report/cmd/check.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "io/manager.h"
#include "report/checkers/catalogue.h"
#include "report/cmd/report_file.h"
#include "report/driver/check.h"
#include "report/schema/registry.h"
#include "report/schema/report_reader.h"
#include "report/schema/unpack.h"
#include "util/defer.h"
#include "util/mem_file_system.h"
#include "util/pflag_cli11.h"

namespace rigkit::report::cmd {

namespace {

struct CheckFlags {
  std::unique_ptr<schema::Registry> Registry;
  util::PflagAbsPath ReportPath;
  bool ShowSkips = false;
};

// The most of an unpacked report kept in memory; a larger one is unpacked
// to disk.
constexpr std::int64_t kMaxInMemoryReport = std::int64_t{64} << 20;

constexpr const char* kCheckShortHelp = "Checks the provided report for issues.";

std::string longHelp(const std::string& table) {
  return fmt::format(
      "{}\n\nAvailable Checkers:\n\n{}\nExamples:\n\n"
      "# Run a single checker\ndravin-report check --only orchestratorProcesses\n\n"
      "# Exclude specific checkers\ndravin-report check --exclude minFreeKbytes --exclude maxOpenFiles\n",
      kCheckShortHelp, table);
}

Status run(config::Env& env, CheckFlags& o) {
  util::FileSystem& fs = *env.Fs;
  std::string path = o.ReportPath.Path();
  auto info = fs.Stat(path);
  if (!info) return Fail(info.error());
  std::string tmp;
  // Set up before any directory exists, so each later return is covered. An empty tmp means the
  // user gave a directory, which must not be removed.
  util::Defer cleanup([&] {
    if (!tmp.empty()) (void)fs.RemoveAll(tmp);
  });
  // An archive is read from memory when it fits: writing thousands of small
  // files to disk and removing them again can take longer than every
  // checker together. It keeps the names it would have on disk, so every
  // message reads alike.
  std::unique_ptr<util::MemFileSystem> inMemory;
  if (!info->IsDir()) {
    auto dir = fs.MkdirTemp("", "dravin-report");
    if (!dir) return Fail(dir.error());
    tmp = *dir;
    inMemory = std::make_unique<util::MemFileSystem>();
    Status s = schema::UnpackReportWithin(fs, path, *inMemory, tmp, kMaxInMemoryReport);
    // Only a report over the limit gets a second try on disk; other errors are returned. Dropping
    // the memory file system also frees what was already unpacked and makes the reader below use
    // the disk.
    if (!s && Is(s.error(), schema::ErrReportTooLarge)) {
      inMemory.reset();
      s = schema::UnpackReport(fs, path, tmp);
    }
    if (!s) return s;
    path = tmp;
  }
  // The reader is declared after inMemory and so is destroyed before the file system it may read
  // from.
  auto reader = schema::NewReportReader(inMemory ? *inMemory : fs, path);
  if (!reader) return Fail(reader.error());
  if ((*reader)->Hosts().empty()) return Fail(Errorf("Report '{}' contains no hosts", path));

  driver::Env denv = DriverEnv(env, env.Io.get());
  return driver::Check(denv, *o.Registry, checkers::CheckerIndex(), **reader, o.ShowSkips);
}

}  // namespace

std::unique_ptr<rigkit::cmd::Command> Check(std::shared_ptr<config::Env> env) {
  auto o = std::make_shared<CheckFlags>();
  // The registry has to exist before the command, because its help text becomes part of the long
  // help.
  o->Registry = checkers::Registry(checkers::CheckerIndex());
  auto cmd = std::make_unique<rigkit::cmd::Command>("check", kCheckShortHelp, longHelp(o->Registry->Help()));
  CLI::App& app = cmd->App();
  o->Registry->AddFlags(app);
  app.add_flag("--show-skips", o->ShowSkips, "Display more information about skipped checks");
  util::AddPflag(app, "-i,--report-path", o->ReportPath,
                 "Read the report from the specified tarball or directory, if you do not already have a report "
                 "please run dravin-report collect to generate a report");

  cmd->PreRun = [env, o]() -> Status {
    if (Status s = o->Registry->ValidateFlags(*env->Io); !s) return s;
    if (o->ReportPath.Path().empty()) return Fail(Errorf("check must be run with --report-path"));
    // A path that could not be examined is reported with its cause, apart from one that is simply
    // not there.
    auto exists = env->Fs->Exists(o->ReportPath.Path());
    if (!exists) return Fail(Wrap(exists.error(), "error accessing report path"));
    if (!*exists) return Fail(Errorf("--report-path must exist"));
    return Ok();
  };
  cmd->Run = [env, o]() -> Status { return driver::EndOnOutputError([&] { return run(*env, *o); }); };
  return cmd;
}

}  // namespace rigkit::report::cmd
