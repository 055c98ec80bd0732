// The shell collectors: one diagnostic command each, its output and errors
// kept as report files, and the readers that give the output back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "report/collectors/catalogue.h"

namespace rigkit::report::collectors {

using FileTransform = std::function<schema::FileInfo(schema::FileInfo)>;

struct ShellCfg {
  std::string ID;                          // also the stem of the file names
  std::string Cmd;                         // a name searched for, or a path with "/"
  std::vector<std::string> Args;           // passed without any shell
  std::vector<FileTransform> StdoutTransforms;
  std::vector<std::string> ExtraSearchPath;  // searched after PATH
  bool ValidForPreinstall = false;
};

// The catalogue record of one shell collector. Its collect step never
// fails: a missing or failing command is recorded in "<id>_stderr".
// Everything it stores passes through the report's secret masking.
Collector ShellCollector(ShellCfg cfg);

// Keeps the last `lines` lines of a body (and its final newline).
FileTransform Tail(std::size_t lines);

// What a shell collector recorded on one host; a stream not recorded is
// empty.
struct ShellOutput {
  std::string Stderr;
  std::string Stdout;
};

using ShellReader = std::function<Result<ShellOutput>(schema::ReportReader& report, const std::string& host)>;

// The reader of one shell collector's files. It fails with the recorded
// error text of a command that was not found or failed.
ShellReader MakeShellReader(std::string id);

// The 19 shell collectors of the catalogue, in table order.
std::vector<ShellCfg> ShellCollectorConfigs();

[[nodiscard]] Result<ShellOutput> DmesgReader(schema::ReportReader& report, const std::string& host);
[[nodiscard]] Result<ShellOutput> LsBlkReader(schema::ReportReader& report, const std::string& host);
[[nodiscard]] Result<ShellOutput> LsBlkRotaReader(schema::ReportReader& report, const std::string& host);
[[nodiscard]] Result<ShellOutput> NumactlReader(schema::ReportReader& report, const std::string& host);
[[nodiscard]] Result<ShellOutput> PSReader(schema::ReportReader& report, const std::string& host);
[[nodiscard]] Result<ShellOutput> UlimitReader(schema::ReportReader& report, const std::string& host);

}  // namespace rigkit::report::collectors
