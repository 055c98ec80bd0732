/*
 * Resolves a program name to a path by testing candidates with FindExecutable. FsLookPath reads
 * PATH afresh on each call, cuts it down to its absolute entries and walks them in order until one
 * candidate passes. Failures keep their cause beneath the "exec:" text, which lets
 * FsLookPathIfExists tell an exhausted search from other errors.
 */
#include "util/fs_lookpath.h"

#include <cstdlib>

#include "util/commander/text.h"
#include "util/file_system.h"
#include "util/path.h"
#include "util/text.h"

namespace rigkit::util {
namespace {

Error lookupError(const std::string& program, const Error& cause) {
  return Wrap(cause, "exec: " + commander::QuoteText(program));
}

}  // namespace

std::vector<std::string> AbsoluteSearchPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  for (auto& dir : SplitText(path, ':')) {
    if (IsAbsPath(dir)) out.push_back(std::move(dir));
  }
  return out;
}

std::string CleanSearchPath(std::string_view path) { return JoinStrings(AbsoluteSearchPath(path), ":"); }

Status FindExecutable(FileSystem& fs, const std::string& path) {
  auto st = fs.Stat(path);
  if (!st) return Fail(st.error());
  // One execute bit of the three is enough, so mode 0100 passes whoever the caller is.
  if (st->IsRegular() && (st->mode & 0111) != 0) return Ok();
  return Fail(ErrPermission);
}

Result<std::string> FsLookPathExplicit(FileSystem& fs, const std::vector<std::string>& dirs,
                                       const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (auto s = FindExecutable(fs, program); !s) return Fail(lookupError(program, s.error()));
    return program;
  }
  for (const auto& dir : dirs) {
    // Callers may pass dirs that did not go through AbsoluteSearchPath.
    if (!IsAbsPath(dir)) continue;
    std::string candidate = JoinPath(dir, program);
    // A miss here is dropped, whatever its cause, so a file without execute bits in an early
    // directory does not hide a runnable one later.
    if (FindExecutable(fs, candidate)) return candidate;
  }
  return Fail(lookupError(program, ErrExecutableNotFound));
}

std::vector<std::string> SearchPathDirs() {
  const char* path = std::getenv("PATH");
  return AbsoluteSearchPath(path == nullptr ? "" : path);
}

Result<std::string> FsLookPath(FileSystem& fs, const std::string& program) {
  return FsLookPathExplicit(fs, SearchPathDirs(), program);
}

Result<std::string> FsLookPathIfExists(FileSystem& fs, const std::string& program) {
  auto found = FsLookPath(fs, program);
  if (found) return found;
  if (Is(found.error(), ErrExecutableNotFound)) return std::string();
  return Fail(found.error());
}

}  // namespace rigkit::util
