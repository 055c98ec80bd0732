// The suite's file-system abstraction for the management host: the
// operating system's files (OsFileSystem) or an in-memory tree for tests
// (MemFileSystem, util/mem_file_system.h).
//
// Errors read "<op> <path>: <reason>" (for example "stat /x: no such file or
// directory"); Is(err, ErrNotExist) and Is(err, ErrExist) tell the two common
// reasons apart whichever implementation made them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rigkit::util {

inline const Error ErrNotExist = Error::Sentinel("no such file or directory");
inline const Error ErrExist = Error::Sentinel("file exists");
inline const Error ErrPermission = Error::Sentinel("permission denied");
// Returned by a Walk function to pass over a directory's entries.
inline const Error ErrSkipDir = Error::Sentinel("skip this directory");

// The errno behind an operating-system failure, as a detail of the error.
struct Errno {
  int value = 0;
};

// An error for a failed operation on a path with the given errno; ENOENT,
// EEXIST, EACCES and EPERM wrap the sentinels above.
Error PathError(std::string_view op, std::string_view path, int err);

struct FileInfo {
  std::string name;  // base name
  std::int64_t size = 0;
  mode_t mode = 0;   // permission bits and file type (S_IFDIR, S_IFREG, ...)
  std::chrono::system_clock::time_point mtime;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  mode_t Perm() const { return mode & 07777; }
};

// An open file. Closed by Close or, ignoring errors, on destruction.
class File {
 public:
  virtual ~File() = default;
  virtual const std::string& Name() const = 0;
  // Reads up to buf.size() bytes; 0 at the end of the file.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Writes all bytes or fails.
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
  // Moves the offset (whence SEEK_SET, SEEK_CUR or SEEK_END) and returns the
  // new one. Files that cannot seek fail with "illegal seek".
  [[nodiscard]] virtual Result<std::int64_t> Seek(std::int64_t offset, int whence);
  // Reads up to buf.size() bytes at `offset` without moving the offset; fewer
  // only at the end of the file (0 there). Fails as Seek does by default.
  [[nodiscard]] virtual Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset);
  [[nodiscard]] virtual Status Sync() = 0;
  [[nodiscard]] virtual Result<FileInfo> Stat() = 0;
  // Mode and owner of the open file itself, not of what its name leads to
  // now: in a directory where others may rename entries, the name can have
  // been swapped for a link since the file was opened. Files that cannot
  // change either fail with "operation not supported".
  [[nodiscard]] virtual Status Chmod(mode_t perm);
  [[nodiscard]] virtual Status Chown(std::uint32_t uid, std::uint32_t gid);
  [[nodiscard]] virtual Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // True only for the operating system's own files.
  virtual bool IsOperatingSystem() const { return false; }

  [[nodiscard]] virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Examines the path itself, not what a symbolic link at it points to. File
  // systems without symbolic links answer as Stat does.
  [[nodiscard]] virtual Result<FileInfo> Lstat(const std::string& path) { return Stat(path); }
  // The target a symbolic link holds. File systems without symbolic links
  // fail with "readlink <path>: invalid argument", as for any other file.
  [[nodiscard]] virtual Result<std::string> Readlink(const std::string& path);
  // `flags` are the open(2) flags O_RDONLY, O_WRONLY, O_RDWR, O_CREAT,
  // O_EXCL, O_TRUNC, O_APPEND, O_NOFOLLOW; `perm` is used when the file is created (the
  // process's umask applies on the operating system).
  [[nodiscard]] virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t perm) = 0;
  [[nodiscard]] virtual Status Mkdir(const std::string& path, mode_t perm) = 0;
  // Creates the directory and every missing parent; existing ones are kept.
  [[nodiscard]] virtual Status MkdirAll(const std::string& path, mode_t perm) = 0;
  // Removes one file or empty directory.
  [[nodiscard]] virtual Status Remove(const std::string& path) = 0;
  // Removes the path and everything below it; a missing path is no error.
  [[nodiscard]] virtual Status RemoveAll(const std::string& path) = 0;
  [[nodiscard]] virtual Status Rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual Status Chmod(const std::string& path, mode_t perm) = 0;
  [[nodiscard]] virtual Status Chown(const std::string& path, std::uint32_t uid, std::uint32_t gid) = 0;
  // The entries of a directory, sorted by name.
  [[nodiscard]] virtual Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;

  // Helpers over the operations above.

  // True when the path exists; false without error when it does not; any
  // other failure to examine it is returned.
  [[nodiscard]] Result<bool> Exists(const std::string& path);
  [[nodiscard]] Result<std::string> ReadFile(const std::string& path);
  // As ReadFile, for a file the suite keeps in a place others may write to:
  // anything but a regular file at the path (a FIFO, a socket, a device, a
  // directory, a link to one of them) fails with "open <path>: not a regular
  // file" without waiting for a writer or reading without end, and a device
  // is not even opened.
  [[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path);
  // Creates or truncates the file (perm used on creation) and writes it,
  // through a symbolic link at the path; a file in a directory others can
  // write to goes through AtomicWriteFile instead.
  [[nodiscard]] Status WriteFile(const std::string& path, std::string_view data, mode_t perm);
  // Walks the tree under `root` in lexical order, parents before children.
  // The root is examined without following a symbolic link (Lstat), and so
  // are the entries (ReadDir); a symbolic link to a directory is not entered.
  // `fn` gets every path with its info and a null error; when the root
  // cannot be examined it gets the root with a null info and the failure,
  // and when a directory cannot be read it is called a second time for that
  // directory with the failure. An error `fn` returns ends the walk and is
  // returned, except ErrSkipDir: returned for a directory it skips that
  // directory's entries, for a file the rest of its directory.
  using WalkFn = std::function<Status(const std::string& path, const FileInfo* info, const Error* err)>;
  [[nodiscard]] Status Walk(const std::string& root, const WalkFn& fn);
  // The paths that match a pattern whose components are util::Glob
  // patterns (a component is matched against one name, so "*" never crosses
  // "/"). Matches are sorted within each directory; directories that cannot
  // be read give no matches; a pattern without wildcards gives itself when it
  // exists. Only a malformed pattern is an error; no match is an empty list.
  [[nodiscard]] Result<std::vector<std::string>> Glob(const std::string& pattern);
  // A new file, made exclusively with mode 0600 in `dir` (TMPDIR or /tmp
  // when empty), named `prefix` followed by random digits; left open.
  [[nodiscard]] Result<std::unique_ptr<File>> CreateTemp(const std::string& dir, std::string_view prefix);
  // A new directory with mode 0700 in `dir` (TMPDIR or /tmp when empty),
  // named `prefix` followed by random digits; its path.
  [[nodiscard]] Result<std::string> MkdirTemp(const std::string& dir, std::string_view prefix);
};

// The operating system's files.
class OsFileSystem final : public FileSystem {
 public:
  bool IsOperatingSystem() const override { return true; }
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Result<std::string> Readlink(const std::string& path) override;
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t perm) override;
  Status Mkdir(const std::string& path, mode_t perm) override;
  Status MkdirAll(const std::string& path, mode_t perm) override;
  Status Remove(const std::string& path) override;
  Status RemoveAll(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Chmod(const std::string& path, mode_t perm) override;
  Status Chown(const std::string& path, std::uint32_t uid, std::uint32_t gid) override;
  Result<std::vector<FileInfo>> ReadDir(const std::string& path) override;
};

// The directory for temporary files: TMPDIR when set and not empty, else /tmp.
std::string TempDir();

}  // namespace rigkit::util
