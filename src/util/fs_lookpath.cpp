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

Status FindExecutable(FileSystem& fs, const std::string& path) {
  auto st = fs.Stat(path);
  if (!st) return Fail(st.error());
  if (!st->IsDir() && (st->mode & 0111) != 0) return Ok();
  return Fail(ErrPermission);
}

Result<std::string> FsLookPathExplicit(FileSystem& fs, const std::vector<std::string>& dirs,
                                       const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (auto s = FindExecutable(fs, program); !s) return Fail(lookupError(program, s.error()));
    return program;
  }
  for (const auto& dir : dirs) {
    std::string candidate = JoinPath(dir.empty() ? "." : dir, program);
    if (FindExecutable(fs, candidate)) return candidate;
  }
  return Fail(lookupError(program, ErrExecutableNotFound));
}

std::vector<std::string> SearchPathDirs() {
  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0') return {};
  return SplitText(path, ':');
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
