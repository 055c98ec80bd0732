/*
 * Drives dpkg and rpm through their command-line tools to install, remove and list packages and to
 * find which package owns a file. Each host method builds an argument list, has ToolHost's run or
 * query execute it through Exec, and passes the captured standard output to a Parse function that
 * knows that tool's format. InstalledPackages joins two answers: the versions the tool lists, and
 * the package owning the dravinctl binary in use, which is the active one. Failures are logged
 * with both output streams before the error is returned.
 */
#include <fmt/core.h>

#include "io/api.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/pkg/dpkg/status.h"
#include "rigkit/system/pkg/managers.h"
#include "util/commander_util/lookpath.h"

namespace rigkit::system::pkg {

using util::commander::Captured;
using util::commander::RunCaptured;

namespace {

constexpr const char* kServerBaseName = "dravin-server";

// The lines of `text` that are not blank, untrimmed, in order.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  // The returned views point into the text, so the caller must keep it alive while using them. The
  // last line counts even without a newline: "a\n\nb" gives "a" and "b", and empty text gives an
  // empty list.
  std::vector<std::string_view> out;
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) out.push_back(line);
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// Splits on runs of whitespace, so leading, trailing and doubled blanks yield no empty fields: " a
// b " gives "a" and "b". The results are views into the line and live no longer than its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  const char* ws = " \t\r\n\v\f";
  size_t i = line.find_first_not_of(ws);
  while (i != std::string_view::npos) {
    size_t end = line.find_first_of(ws, i);
    out.push_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = end == std::string_view::npos ? end : line.find_first_not_of(ws, end);
  }
  return out;
}

// A command's label in the log: the program and its first option.
std::string labelOf(const std::string& program, const std::vector<std::string>& args) {
  return args.empty() ? program : program + " " + args.front();
}

}  // namespace

// Expects name, version and status in each row, so "dravin-server 1.2 ii" maps dravin-server to
// 1.2. dpkg-query also lists packages that were removed but left their configuration behind, hence
// the status test.
Result<VersionMap> ParseDpkgQueryShow(std::string_view output, const VersionedName& pattern) {
  VersionMap out;
  for (auto line : nonEmptyLines(output)) {
    auto f = fields(line);
    if (f.size() < 3) return Fail(Errorf("could not parse dpkg-query output: {}", line));
    auto status = dpkg::ParseStatusAbbrev(f[2]);
    // The status is parsed before the name is matched, so an unreadable row fails the whole
    // listing even if it belongs to an unrelated package.
    if (!status) return Fail(Wrapf(status.error(), "could not parse dpkg-query output: {}", line));
    if (*status == dpkg::kInstalled && pattern.Match(f[0])) out[std::string(f[0])] = std::string(f[1]);
  }
  return out;
}

// Unlike the dpkg parser this needs two fields and has no status to test, as rpm lists just what
// is installed. If a name occurs twice, the later row's version replaces the earlier one.
Result<VersionMap> ParseRpmQuery(std::string_view output, const VersionedName& pattern) {
  VersionMap out;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    // Skips strictly empty lines; a line of blanks goes on, has no fields and is reported as a
    // parse error.
    if (line.empty()) continue;
    auto f = fields(line);
    if (f.size() < 2) return Fail(Errorf("could not parse rpm --query output: {}", line));
    if (pattern.Match(f[0])) out[std::string(f[0])] = std::string(f[1]);
  }
  return out;
}

// The output must hold exactly one line, so an empty answer or several matches is an error and no
// guess is made. Cutting at the first colon also drops an architecture: "dravin-server:amd64:
// /usr/bin/x" gives "dravin-server".
Result<std::string> ParseDpkgQuerySearch(std::string_view output) {
  auto lines = nonEmptyLines(output);
  if (lines.size() != 1) return Fail(Errorf("could not parse dpkg-query output:\n{}", output));
  return std::string(lines[0].substr(0, lines[0].find(':')));
}

// The logger may be null, in which case nothing is logged.
void ToolHost::logFailure(const std::string& label, const Captured& c) {
  if (Logger) Logger->Debugf("\"{}\" failed; STDOUT: {}\nSTDERR: {}", label, c.stdout_text, c.stderr_text);
}

void ToolHost::logSuccess(const std::string& label, const Captured& c) {
  if (Logger) Logger->Sillyf("STDERR of \"{}\": {}", label, c.stderr_text);
}

// For commands whose failure is always an error. Use query instead where a failing exit can mean
// that the thing asked about does not exist.
Result<Captured> ToolHost::run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  Captured c = RunCaptured(ctx, Exec, program, args);
  if (!c.result.ok()) {
    logFailure(labelOf(program, args), c);
    return Fail(c.result.error());
  }
  return c;
}

Result<Captured> ToolHost::query(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args) {
  Captured c = RunCaptured(ctx, Exec, program, args);
  if (!c.result.ok()) {
    logFailure(labelOf(program, args), c);
    // A failure that counts as the tool's own "no" gets the NotThere detail, which
    // activeServerPackage turns into "no active package". Other failures stay without it, so a
    // broken connection is not mistaken for an absent package.
    if (util::commander_util::AnsweredNo(ctx, c.result)) return Fail(c.result.error().WithDetail(NotThere{}));
    return Fail(c.result.error());
  }
  return c;
}

Result<std::optional<std::string>> ToolHost::activeServerPackage(const Context& ctx) {
  // Each step may find that there is nothing (no dravinctl, a path that
  // does not resolve, a file no package owns): then no package is active.
  // A step that did not get its answer is no such finding.
  auto none = [](const Error& err) -> Result<std::optional<std::string>> {
    if (IsNotThere(err)) return std::nullopt;
    return Fail(err);
  };
  // A configured path takes precedence; the search for dravinctl on the host runs only when none
  // is set.
  std::string path = DravinctlPath;
  if (path.empty()) {
    auto found = util::commander_util::CmdLookPath(ctx, Exec, "dravinctl");
    if (!found) return none(found.error());
    path = *found;
  }
  auto real = Readlink(ctx, Exec, path);
  if (!real) return none(real.error());
  // Ownership is asked for the resolved path, since a link pointing at the binary need not belong
  // to the package that holds the binary itself.
  auto owner = Owner(ctx, *real);
  if (!owner) return none(owner.error());
  return std::optional<std::string>(std::move(*owner));
}

Result<std::vector<PackageInfo>> ToolHost::InstalledPackages(const Context& ctx) {
  auto active = activeServerPackage(ctx);
  if (!active) return Fail(Wrap(active.error(), "could not determine the active package"));
  auto versions = InstalledVersions(ctx, kServerBaseName);
  if (!versions) return Fail(versions.error());
  std::vector<PackageInfo> out;
  for (const auto& [name, version] : *versions) {
    // With no active package the optional is empty and equals no name, so the flag is false in
    // every entry.
    out.push_back(PackageInfo{name, version, *active == name});
  }
  return out;
}

namespace {

// Drops the captured output and keeps the outcome. The callback runs only after success, because
// run has already logged a failure.
Status runStatus(Result<Captured> c, const std::function<void(const Captured&)>& onSuccess) {
  if (!c) return Fail(c.error());
  onSuccess(*c);
  return Ok();
}

}  // namespace

Status DpkgHost::Install(const Context& ctx, const std::string& path) {
  return runStatus(run(ctx, "dpkg", {"--install", path}), [&](const Captured& c) { logSuccess("dpkg --install", c); });
}

Status DpkgHost::Uninstall(const Context& ctx, const std::string& name) {
  return runStatus(run(ctx, "dpkg", {"--remove", name}), [&](const Captured& c) { logSuccess("dpkg --remove", c); });
}

Result<std::string> DpkgHost::Owner(const Context& ctx, const std::string& path) {
  auto c = query(ctx, "dpkg-query", {"--search", path});
  if (!c) return Fail(c.error());
  auto owner = ParseDpkgQuerySearch(c->stdout_text);
  if (!owner) {
    // The command itself succeeded here, so query logged nothing; the output is logged now to show
    // what could not be parsed.
    logFailure("dpkg-query --search", *c);
    return Fail(owner.error());
  }
  logSuccess("dpkg-query --search", *c);
  return owner;
}

Result<VersionMap> DpkgHost::InstalledVersions(const Context& ctx, const std::string& base) {
  auto pattern = VersionedName::Compile(base);
  if (!pattern) return Fail(pattern.error());
  // The doubled backslash hands the tool a literal \n, which dpkg-query expands into the newline
  // that the parser splits on.
  auto c = run(ctx, "dpkg-query", {"--show", "--showformat", "${Package} ${Version} ${db:Status-Abbrev}\\n"});
  if (!c) return Fail(c.error());
  auto out = ParseDpkgQueryShow(c->stdout_text, *pattern);
  if (!out) return Fail(out.error());
  logSuccess("dpkg-query --show", *c);
  return std::move(*out);
}

Status RPMHost::Install(const Context& ctx, const std::string& path) {
  // With --replacepkgs rpm accepts a package that is already installed, so repeating an install
  // does not fail for that reason.
  return runStatus(run(ctx, "rpm", {"--install", "--replacepkgs", path}),
                   [&](const Captured& c) { logSuccess("rpm --install", c); });
}

Status RPMHost::Uninstall(const Context& ctx, const std::string& name) {
  return runStatus(run(ctx, "rpm", {"--erase", name}), [&](const Captured& c) { logSuccess("rpm --erase", c); });
}

Result<std::string> RPMHost::Owner(const Context& ctx, const std::string& path) {
  // The format has no newline, so standard output is returned as the name without trimming.
  auto c = query(ctx, "rpm", {"--query", "--queryformat", "%{NAME}", "--file", path});
  if (!c) return Fail(c.error());
  logSuccess("rpm --query", *c);
  return c->stdout_text;
}

Result<VersionMap> RPMHost::InstalledVersions(const Context& ctx, const std::string& base) {
  auto pattern = VersionedName::Compile(base);
  if (!pattern) return Fail(pattern.error());
  // Each package needs its own line here, so this format, unlike the one in Owner, ends in \n,
  // which rpm expands itself.
  auto c = run(ctx, "rpm", {"--query", "--all", "--queryformat", "%{NAME} %{VERSION}\\n"});
  if (!c) return Fail(c.error());
  auto out = ParseRpmQuery(c->stdout_text, *pattern);
  if (!out) {
    logFailure("rpm --query", *c);
    return Fail(out.error());
  }
  logSuccess("rpm --query", *c);
  return std::move(*out);
}

// The manager is given the connection's commander and the configured dravinctl path, which may be
// empty; activeServerPackage then searches for the binary.
std::unique_ptr<Manager> NewDpkgHost(const Host& host, std::shared_ptr<connection::Connection> conn,
                                     std::shared_ptr<io::API> io) {
  return std::make_unique<DpkgHost>(conn->Commander(), host.DravinctlPath(), std::move(io));
}

std::unique_ptr<Manager> NewRPMHost(const Host& host, std::shared_ptr<connection::Connection> conn,
                                    std::shared_ptr<io::API> io) {
  return std::make_unique<RPMHost>(conn->Commander(), host.DravinctlPath(), std::move(io));
}

}  // namespace rigkit::system::pkg
