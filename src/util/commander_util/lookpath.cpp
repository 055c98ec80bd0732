#include "util/commander_util/lookpath.h"

#include <fmt/core.h>

#include "util/commander/text.h"
#include "util/fs_lookpath.h"
#include "util/path.h"

namespace rigkit::util::commander_util {

using commander::Captured;
using commander::RunCaptured;

namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

Error LookupError(const std::string& file) {
  return Errorf("unable to lookup path to the file {}", commander::QuoteText(file));
}

bool ValidExecutable(const Context& ctx, const commander::Commander& exec, const std::string& path) {
  return RunCaptured(ctx, exec, "test", {"-f", path, "-a", "-x", path}).result.ok();
}

Result<std::string> Which(const Context& ctx, const commander::Commander& exec, const std::string& file) {
  Captured c = RunCaptured(ctx, exec, "which", {file});
  if (!c.result.ok()) return Fail(c.result.error());
  return Trim(c.stdout_text);
}

// "dir/file" without a doubled separator.
std::string Join(const std::string& dir, const std::string& file) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + "/" + file;
}

}  // namespace

Result<std::string> CmdLookPath(const Context& ctx, const commander::Commander& exec, const std::string& file) {
  if (file.find('/') != std::string::npos) {
    if (ValidExecutable(ctx, exec, file)) return file;
    return Fail(LookupError(file));
  }
  if (file.empty()) return Fail(Wrap(Error("input file name shouldn't be empty"), LookupError(file).Message()));
  if (Which(ctx, exec, "which")) {
    auto found = Which(ctx, exec, file);
    if (!found) return Fail(Wrap(found.error(), LookupError(file).Message()));
    // Some `which` answer with a path in the working directory for an empty
    // or relative search-path entry: such a program is whatever someone left
    // there.
    if (!found->empty() && !IsAbsPath(*found)) {
      return Fail(Wrap(Errorf("`which` answered {}, which is not an absolute path", commander::QuoteText(*found)),
                       LookupError(file).Message()));
    }
    return found;
  }
  auto path = CmdPrintenv(ctx, exec, "PATH");
  if (!path) return Fail(Wrap(path.error(), LookupError(file).Message()));
  for (const auto& dir : AbsoluteSearchPath(*path)) {
    std::string candidate = Join(dir, file);
    if (ValidExecutable(ctx, exec, candidate)) return candidate;
  }
  return Fail(LookupError(file));
}

Result<std::string> CmdPrintenv(const Context& ctx, const commander::Commander& exec, const std::string& key) {
  Captured c = RunCaptured(ctx, exec, "printenv", {key});
  if (!c.result.ok()) {
    return Fail(Wrapf(c.result.error(), "unable to printenv {}", commander::QuoteText(key)));
  }
  return Trim(c.stdout_text);
}

}  // namespace rigkit::util::commander_util
