/*
 * Finds programs and reads environment variables on the host a runner reaches, by running `test`,
 * `which` and `printenv` there and judging how they exit. CmdLookPath checks a name with a slash
 * directly, asks `which` for a bare name, and walks the host's PATH when `which` itself cannot be
 * found. AnsweredNo separates a real "no" from a failure to ask, and only such a "no" puts
 * ProgramNotFound on the error.
 */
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

Error NotFoundError(const std::string& file) { return LookupError(file).WithDetail(ProgramNotFound{}); }

// What `test` said of a candidate: yes, no, or nothing (it did not answer).
enum class Probe { Yes, No, Unknown };

// Exit status 1 is a No. Status 255 from ssh, a signal or an ended context gives Unknown, since
// the file may well be there.
Probe ValidExecutable(const Context& ctx, const commander::Commander& exec, const std::string& path) {
  auto r = RunCaptured(ctx, exec, "test", {"-f", path, "-a", "-x", path}).result;
  if (r.ok()) return Probe::Yes;
  return AnsweredNo(ctx, r) ? Probe::No : Probe::Unknown;
}

Result<std::string> Which(const Context& ctx, const commander::Commander& exec, const std::string& file) {
  Captured c = RunCaptured(ctx, exec, "which", {file});
  if (!c.result.ok()) {
    if (AnsweredNo(ctx, c.result)) return Fail(c.result.error().WithDetail(ProgramNotFound{}));
    return Fail(c.result.error());
  }
  // The newline that ends the answer must go, or it would become part of the path.
  return Trim(c.stdout_text);
}

// "dir/file" without a doubled separator.
std::string Join(const std::string& dir, const std::string& file) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + "/" + file;
}

}  // namespace

bool IsProgramNotFound(const Error& err) { return err.As<ProgramNotFound>() != nullptr; }

bool AnsweredNo(const Context& ctx, const commander::ExitResult& result) {
  // Err() holds a value while the context still runs, so has_value() here means "not done"; a
  // failure under an ended context is never taken for a no.
  return !result.ok() && result.code == 1 && result.signal == 0 && ctx.Err().has_value();
}

Result<std::string> CmdLookPath(const Context& ctx, const commander::Commander& exec, const std::string& file) {
  if (file.find('/') != std::string::npos) {
    switch (ValidExecutable(ctx, exec, file)) {
      case Probe::Yes:
        return file;
      case Probe::No:
        return Fail(NotFoundError(file));
      case Probe::Unknown:
        break;
    }
    return Fail(LookupError(file));
  }
  if (file.empty()) return Fail(Wrap(Error("input file name shouldn't be empty"), LookupError(file).Message()));
  // Asking `which` for itself tells whether the host has it. Any failure here, not just an
  // absence, leads on to the PATH walk.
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
  // Only when every candidate was answered is the program known to be absent.
  bool answered = true;
  // The first directory with a match wins, and an Unknown does not stop the walk, as a later
  // directory may still say Yes. With no directory to try, the program counts as not found.
  for (const auto& dir : AbsoluteSearchPath(*path)) {
    std::string candidate = Join(dir, file);
    Probe probe = ValidExecutable(ctx, exec, candidate);
    if (probe == Probe::Yes) return candidate;
    if (probe == Probe::Unknown) answered = false;
  }
  return Fail(answered ? NotFoundError(file) : LookupError(file));
}

Result<std::string> CmdPrintenv(const Context& ctx, const commander::Commander& exec, const std::string& key) {
  // An unset variable makes `printenv` fail and so gives an error, while one set to an empty text
  // gives an empty result.
  Captured c = RunCaptured(ctx, exec, "printenv", {key});
  if (!c.result.ok()) {
    return Fail(Wrapf(c.result.error(), "unable to printenv {}", commander::QuoteText(key)));
  }
  return Trim(c.stdout_text);
}

}  // namespace rigkit::util::commander_util
