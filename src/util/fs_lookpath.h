// Finding a program on a search path through the suite's file system, so
// that unit tests can look programs up in an in-memory tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rigkit::util {

class FileSystem;

// The cause of a look-up that searched every directory in vain.
inline const Error ErrExecutableNotFound = Error::Sentinel("executable file not found in $PATH");

// The entries of a search path that programs are looked up in: the
// absolute ones, in order. An empty or relative entry names the working
// directory or a place below it, whose contents are whatever someone left
// there, so no look-up of the suite (on the management host, on a remote
// host, in a report) and no child it starts takes a program from one.
std::vector<std::string> AbsoluteSearchPath(std::string_view path);

// The search path the suite's children get: AbsoluteSearchPath joined by
// ":"; empty when no entry is absolute.
std::string CleanSearchPath(std::string_view path);

// Ok when the path names a regular file with at least one execute bit; the
// stat failure, or "permission denied" (ErrPermission), otherwise.
[[nodiscard]] Status FindExecutable(FileSystem& fs, const std::string& path);

// A program containing "/" is checked as it is; a bare name is tried in
// each absolute directory in order (empty and relative ones are skipped). Failures read
// "exec: " and the quoted name, ": " and the cause (ErrExecutableNotFound
// when no directory held it).
[[nodiscard]] Result<std::string> FsLookPathExplicit(FileSystem& fs, const std::vector<std::string>& dirs,
                                                     const std::string& program);

// The absolute directories of the process's PATH (an empty or unset PATH
// gives none).
std::vector<std::string> SearchPathDirs();

// FsLookPathExplicit over the process's PATH.
[[nodiscard]] Result<std::string> FsLookPath(FileSystem& fs, const std::string& program);

// FsLookPath, except that a program found in no directory gives an empty
// path and no error; every other failure (a path with "/" that does not
// exist included) is returned.
[[nodiscard]] Result<std::string> FsLookPathIfExists(FileSystem& fs, const std::string& program);

}  // namespace rigkit::util
