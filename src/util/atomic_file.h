// Replacing a file on the management host so that a crash at any moment
// leaves either the old or the new contents whole.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::util {

class FileSystem;
struct UserInfo;

// A fresh name beside `path` for a temporary file that is to replace it:
// ".{base}.{16 random hex digits}.tmp". Hidden, and ending in ".tmp" after
// random digits, it is a name an operator does not give a file of their
// own, so leftovers of that exact form can be cleared without touching
// files that only share the base name (registries "dc1" and "dc10").
[[nodiscard]] Result<std::string> TempPathBeside(const std::string& path);

// Writes `data` to `path` through a temporary file in the same directory
// (named by TempPathBeside): created exclusively with mode 0600, given
// `mode` explicitly (so the umask has no say), written, flushed to disk,
// handed to `owner` (Chown rules, util/user_info.h; nullptr keeps the
// process's own user), closed and renamed over `path`. Mode and owner are
// set on the open file, never by name, so a link swapped in at the name
// meanwhile changes nothing else. On the operating system's file system
// the directory is flushed too, so the rename itself survives a crash. On
// failure the target keeps its old contents and the temporary file is
// removed; the error is the file system's own.
[[nodiscard]] Status AtomicWriteFile(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode,
                                     const UserInfo* owner = nullptr);

// Removes the temporary files of AtomicWriteFile for `path` that a process
// killed mid-write left beside it: its own regular files of exactly the
// form TempPathBeside makes; no other file is touched. Only for a caller
// holding the lock that every writer of `path` takes while writing: then
// no live process holds any of them. The first failure is returned; the
// files after it stay.
[[nodiscard]] Status RemoveStaleTemps(FileSystem& fs, const std::string& path);

}  // namespace rigkit::util
