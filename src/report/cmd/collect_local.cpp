/*
 * Builds the command that writes a diagnostics archive of the local host, plus the long help it
 * shares with `collect`. CollectLocal keeps one options struct behind the flags, the pre-run
 * checks and the run step, so parsed values reach run() through it. There the output file is
 * opened, a report writer is laid over it, and the driver fills the writer from the selected
 * collectors. The record naming the archive is printed only once everything has been closed
 * without error.
 */
#include "report/cmd/collect_local.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "io/manager.h"
#include "report/cmd/report_file.h"
#include "report/collectors/catalogue.h"
#include "report/driver/collect_local.h"
#include "report/schema/registry.h"
#include "report/schema/report_writer.h"
#include "util/pflag_cli11.h"

namespace rigkit::report::cmd {

namespace {

// Held by shared_ptr: CLI11 writes parsed values into these fields by reference, and both command
// steps read them later, so the struct has to outlive CollectLocal.
struct CollectLocalOptions {
  std::unique_ptr<schema::Registry> Registry;
  util::PflagAbsPath OutputPath;
  std::string Hostname = "localhost";
  std::string DravinctlPath;
  std::string DravinctlConfigPath;
};

constexpr const char* kCollectLocalShortHelp = "Build a diagnostics report for the local machine";

Status run(config::Env& env, CollectLocalOptions& o) {
  driver::Env denv = DriverEnv(env, env.Io.get());
  denv.DravinctlPath = o.DravinctlPath;
  denv.DravinctlConfigPath = o.DravinctlConfigPath;

  util::TimePoint now = std::chrono::system_clock::now();
  std::string name = ReportName(now);
  // With no path given, the archive lands in the working directory under the report's own name,
  // for example report-2024-03-05T140709.tar.gz. The writer gets the name without the extension.
  std::string path = o.OutputPath.Path().empty() ? name + ".tar.gz" : o.OutputPath.Path();
  auto file = CreateOutputFile(*env.Fs, *env.Io, path);
  if (!file) return Fail(file.error());

  // The path the report is written to, the default name included.
  std::string generatedBy = MakeGeneratedByLocal(*o.Registry, path, denv, o.Hostname);
  auto writer = schema::ReportWriter::Create(**file, name, generatedBy, now, env.Version);
  if (!writer) return Fail(writer.error());
  // On failure the context is looked at first: an interrupted run goes to AbandonReport along with
  // the open file and its path, while other failures return their own status.
  if (Status s = driver::RunCollectLocal(env.BackgroundCtx, denv, *o.Registry, collectors::CollectorIndex(), **writer,
                                         o.Hostname);
      !s) {
    if (env.BackgroundCtx.Done()) return driver::AbandonReport(env.BackgroundCtx, *env.Fs, **file, path);
    return s;
  }
  // The writer sits on top of the file, so it is closed first. Both results are checked, since a
  // write error may only show up at close.
  if (Status s = (*writer)->Close(); !s) return s;
  if (Status s = (*file)->Close(); !s) return s;
  Collect rec;
  rec.Path = path;
  return env.Io->Output(rec);
}

}  // namespace

std::string CollectLongHelp(const std::string& command, const std::string& shortHelp, const std::string& table) {
  std::string allComment = command == "collect" ? "# Run all collectors (including those excluded by default)"
                                                : "# Run all collectors (ignore excluded by default)";
  std::string p = "dravin-report " + command;
  // Placeholders are filled by position: a new example needs its own p at the matching place in
  // the argument list. The --all example takes two arguments, its comment and then p.
  return fmt::format(
      "{}\n\nAvailable Collectors (some collectors are excluded by default):\n\n{}\nExamples:\n\n"
      "# Run a single collector\n{} --only procFs\n\n"
      "# Exclude specific collectors\n{} --exclude procFs --exclude securityLimits\n\n"
      "# Include excluded collectors\n{} --include informationSchemaColumnarSegments\n\n"
      "{}\n{} --all\n\n"
      "# Change amount of data collected from tracelogs to 15MB (default is 10MB)\n"
      "{} --opt dravinTracelogs.tracelogSize=15mb\n",
      shortHelp, table, p, p, p, allComment, p, p);
}

std::unique_ptr<rigkit::cmd::Command> CollectLocal(std::shared_ptr<config::Env> env) {
  auto o = std::make_shared<CollectLocalOptions>();
  // The registry has to be filled before the command is constructed, because its help table
  // becomes part of the long help.
  o->Registry = collectors::Registry(collectors::CollectorIndex());
  auto cmd = std::make_unique<rigkit::cmd::Command>("collect-local", kCollectLocalShortHelp,
                                                    CollectLongHelp("collect-local", kCollectLocalShortHelp, o->Registry->Help()));
  CLI::App& app = cmd->App();
  o->Registry->AddFlags(app);
  util::AddPflag(app, "-o,--output-path", o->OutputPath, "Write the report tarball to this file path");
  app.add_option("--hostname", o->Hostname, "Customize the hostname for this report")->default_str("localhost");
  app.add_option("--dravinctl-path", o->DravinctlPath, "The path to the dravinctl binary on this host. (ADVANCED)");
  app.add_option("--dravinctl-config-path", o->DravinctlConfigPath,
                 "The path to the dravinctl.hcl file on this host. (ADVANCED)");

  cmd->PreRun = [env, o]() -> Status {
    if (Status s = o->Registry->ValidateFlags(*env->Io); !s) return s;
    if (!schema::IsPlainComponent(o->Hostname)) {
      // The name becomes the host's directory inside the archive.
      return Fail(Errorf("--hostname \"{}\" cannot name a directory: it must be one path component", o->Hostname));
    }
    // An empty path passes here; run() then picks the default name, and the exclusive open decides
    // whether that one is free.
    return CheckOutputPathFree(*env->Fs, o->OutputPath.Path());
  };
  cmd->Run = [env, o]() -> Status { return driver::EndOnOutputError([&] { return run(*env, *o); }); };
  return cmd;
}

}  // namespace rigkit::report::cmd
