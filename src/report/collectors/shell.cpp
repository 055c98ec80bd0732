/*
 * Runs external commands and stores their output as report files, then reads those files back as
 * text. Each ShellCfg row becomes a Collector through ShellCollector, whose step finds the
 * program, runs it, masks both streams and applies the row's transforms to stdout. A program that
 * is missing or fails does not fail the step: the error goes into the "_stderr" entry.
 * MakeShellReader later turns that stored error into a failed Result, so the file names built from
 * the ID must agree on both sides.
 */
#include "report/collectors/shell.h"

#include "report/collectors/body.h"
#include "report/driver/collector_env.h"
#include "io/secret_mask.h"
#include "report/schema/report_reader.h"
#include "util/commander/stream.h"
#include "util/fs_lookpath.h"
#include "util/regular_file.h"

namespace rigkit::report::collectors {
namespace {

// For display only: arguments are joined without quoting, so the ulimit row reads "sh -c ulimit
// -a" although "ulimit -a" is passed as one argument.
std::string commandLine(const ShellCfg& cfg) {
  std::string line = cfg.Cmd;
  for (const auto& a : cfg.Args) line += " " + a;
  return line;
}

Collected collectShell(const ShellCfg& cfg, const Context& ctx, driver::CollectorEnv& env) {
  const std::string outName = cfg.ID + "_stdout";
  const std::string errName = cfg.ID + "_stderr";
  schema::CollectorOutput output;

  std::vector<std::string> dirs = util::SearchPathDirs();
  // The extra directories go last, so a program on the normal search path is preferred.
  dirs.insert(dirs.end(), cfg.ExtraSearchPath.begin(), cfg.ExtraSearchPath.end());
  auto path = util::FsLookPathExplicit(*env.Fs, dirs, cfg.Cmd);
  if (!path) {
    // A host without the program is an ordinary result, recorded as an entry with an error and no
    // body.
    output.AddReader(errName, nullptr, &path.error());
    return {std::move(output), std::nullopt};
  }

  auto out = std::make_shared<util::commander::BufferWriter>();
  auto err = std::make_shared<util::commander::BufferWriter>();
  auto cmd = env.Exec(ctx, *path, cfg.Args);
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  auto run = cmd->Run();
  // Without a descriptor for its pipes the command never ran, and no later
  // one would either: the step fails, as for a file it could not open.
  if (!run.ok() && util::IsDescriptorShortage(run.error())) return FailedStep(run.error());

  // Process lists and command lines can carry the suite's own secrets (a
  // BACKUP statement's cloud keys stand in the arguments of dravinctl).
  const std::string stdoutText = io::MaskSecrets(out->Contents(), io::MaskMode::Lines);
  const std::string stderrText = io::MaskSecrets(err->Contents(), io::MaskMode::Lines);
  // Empty stdout stores no file; the reader then leaves Stdout empty, which is not an error.
  if (!stdoutText.empty()) {
    schema::FileInfo f{outName, "", "", schema::NewBytesBody(outName, stdoutText)};
    for (const auto& t : cfg.StdoutTransforms) f = t(std::move(f));
    output.Files.push_back(std::move(f));
  }
  // A command that fails silently still gets an entry, with its error but no body. One that
  // succeeds yet writes to stderr gets a body and no error.
  if (!stderrText.empty() || !run.ok()) {
    std::shared_ptr<util::File> body;
    if (!stderrText.empty()) body = schema::NewBytesBody(errName, stderrText);
    output.AddReader(errName, std::move(body), run.ok() ? nullptr : &run.error());
  }
  return {std::move(output), std::nullopt};
}

}  // namespace

Collector ShellCollector(ShellCfg cfg) {
  Collector c;
  c.ID = cfg.ID;
  // ID and description must be taken before cfg is moved away below.
  c.Description = "Records the output of `" + commandLine(cfg) + "`";
  c.ValidForPreinstall = cfg.ValidForPreinstall;
  // Copies of the Collect function share this one constant configuration, which lives as long as
  // any of them.
  auto shared = std::make_shared<const ShellCfg>(std::move(cfg));
  c.Collect = [shared](const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
    return collectShell(*shared, ctx, env);
  };
  return c;
}

FileTransform Tail(std::size_t lines) {
  // A file without a body, or whose body cannot be read, is passed on unchanged.
  return [lines](schema::FileInfo f) {
    if (!f.Body) return f;
    auto text = ReadBody(*f.Body);
    if (!text) return f;
    // k newlines make k+1 pieces; the last n+1 pieces keep n whole lines
    // and the final newline.
    std::size_t pieces = 0;
    std::size_t start = text->size();
    // Scans backwards and stops just after the newline numbered lines + 1 from the end. With lines
    // = 2, "a\nb\nc\n" stops at offset 2 and keeps "b\nc\n"; a text with fewer newlines is kept
    // whole, as start reaches 0.
    while (start > 0) {
      if ((*text)[start - 1] == '\n') {
        if (++pieces == lines + 1) break;
      }
      --start;
    }
    f.Body = schema::NewBytesBody(f.Body->Name(), text->substr(start));
    return f;
  };
}

ShellReader MakeShellReader(std::string id) {
  return [id](schema::ReportReader& report, const std::string& host) -> Result<ShellOutput> {
    auto c = report.Collector(host, id);
    if (!c) return Fail(c.error());
    auto files = (*c)->Files();
    if (!files) return Fail(files.error());
    ShellOutput out;
    auto read = [](const schema::FileInfo& f) -> Result<std::string> {
      std::string bytes;
      if (f.Body) {
        auto b = ReadBody(*f.Body);
        // If the entry has a stored error too, that one is reported below in place of the read
        // failure, since it tells what went wrong on the host.
        if (!b && f.Err.empty()) return Fail(b.error());
        if (b) bytes = std::move(*b);
      }
      if (!f.Err.empty()) return Fail(Error(f.Err));
      return bytes;
    };
    for (const auto& f : *files) {
      // The plain names "stdout" and "stderr" are accepted besides those built from the ID; if
      // several entries match, the last one is kept.
      if (f.Path == id + "_stdout" || f.Path == "stdout") {
        auto b = read(f);
        if (!b) return Fail(b.error());
        out.Stdout = std::move(*b);
      }
      // A stored stderr error fails the whole read, even if stdout was read already, so callers
      // get no partial output from a failed command.
      if (f.Path == id + "_stderr" || f.Path == "stderr") {
        auto b = read(f);
        if (!b) return Fail(b.error());
        out.Stderr = std::move(*b);
      }
    }
    return out;
  };
}

std::vector<ShellCfg> ShellCollectorConfigs() {
  const std::vector<std::string> sbin = {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/sbin"};
  auto row = [](const char* id, const char* cmd, std::vector<std::string> args) {
    return ShellCfg{id, cmd, std::move(args), {}, {}, true};
  };
  // The order matters, as two rows are changed by index below. top runs in batch mode for one pass
  // so that it ends by itself, and ulimit goes through sh because it is a shell builtin.
  std::vector<ShellCfg> rows = {
      row(ids::DF, "df", {"-h"}),
      row(ids::Dmesg, "dmesg", {}),
      row(ids::Free, "free", {"-m"}),
      row(ids::Ifconfig, "ifconfig", {}),
      row(ids::IPAddr, "ip", {"addr"}),
      row(ids::IPLink, "ip", {"link"}),
      row(ids::IPRoute, "ip", {"route"}),
      row(ids::LsBlk, "lsblk", {}),
      row(ids::LsBlkRota, "lsblk", {"-d", "-o", "rota"}),
      row(ids::Mount, "mount", {}),
      row(ids::Netstat, "netstat", {"-s"}),
      row(ids::Numactl, "numactl", {"--hardware"}),
      row(ids::PS, "ps", {"aux"}),
      row(ids::RebootTime, "last", {"-x", "reboot"}),
      row(ids::ShutdownTime, "last", {"-x", "shutdown"}),
      row(ids::Sysctl, "sysctl", {"-a"}),
      row(ids::Top, "top", {"-b", "-n", "1"}),
      row(ids::Ulimit, "sh", {"-c", "ulimit -a"}),
      row(ids::Uptime, "uptime", {}),
  };
  // Index 1 is dmesg, cut to its last 1000 lines, and index 15 is sysctl, which is also looked for
  // in the sbin directories. Adding or removing a row above them shifts these numbers.
  rows[1].StdoutTransforms.push_back(Tail(1000));
  rows[15].ExtraSearchPath = sbin;
  return rows;
}

// The reader is built on the first call and reused; it holds just the ID, so it can serve
// different reports and hosts. The readers below work the same way.
Result<ShellOutput> DmesgReader(schema::ReportReader& report, const std::string& host) {
  static const ShellReader reader = MakeShellReader(ids::Dmesg);
  return reader(report, host);
}
Result<ShellOutput> LsBlkReader(schema::ReportReader& report, const std::string& host) {
  static const ShellReader reader = MakeShellReader(ids::LsBlk);
  return reader(report, host);
}
Result<ShellOutput> LsBlkRotaReader(schema::ReportReader& report, const std::string& host) {
  static const ShellReader reader = MakeShellReader(ids::LsBlkRota);
  return reader(report, host);
}
Result<ShellOutput> NumactlReader(schema::ReportReader& report, const std::string& host) {
  static const ShellReader reader = MakeShellReader(ids::Numactl);
  return reader(report, host);
}
Result<ShellOutput> PSReader(schema::ReportReader& report, const std::string& host) {
  static const ShellReader reader = MakeShellReader(ids::PS);
  return reader(report, host);
}
Result<ShellOutput> UlimitReader(schema::ReportReader& report, const std::string& host) {
  static const ShellReader reader = MakeShellReader(ids::Ulimit);
  return reader(report, host);
}

}  // namespace rigkit::report::collectors
