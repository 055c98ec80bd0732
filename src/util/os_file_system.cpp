/*
 * Implements the file system interface directly on Linux system calls, turning each failure into
 * an error that carries the operation, the path and errno. An opened file owns its descriptor
 * until it is closed or destroyed. Whole-tree removal and directory listing share one helper that
 * reads the names, and look at entries without following symbolic links. Several operations allow
 * for other processes changing the same tree: things that vanish or appear in between are accepted
 * where the outcome is still the wanted one.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/file_system.h"
#include "util/path.h"

namespace rigkit::util {
namespace {

FileInfo infoFrom(const struct stat& st, std::string_view path) {
  FileInfo fi;
  fi.name = BaseName(path);
  fi.size = st.st_size;
  fi.mode = st.st_mode;
  // Seconds and nanoseconds are added before the cast, so the clock's own resolution decides how
  // much of the fraction survives.
  fi.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  return fi;
}

class OsFile final : public File {
 public:
  OsFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OsFile() override {
    // Close sets fd_ to -1, so a file closed explicitly is not closed a second time here, when the
    // number may already belong to another file. An error from this close is lost; call Close to
    // see it.
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Name() const override { return name_; }

  // May return fewer bytes than asked for; 0 for a non-empty buffer means the end of the file.
  // Only a call interrupted by a signal is repeated.
  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(PathError("read", name_, errno));
    }
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", name_, errno));
      }
      // The kernel may take only part of the data, so the loop goes on with the rest. After a
      // failure, an earlier part may already be written.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (at < 0) return Fail(PathError("seek", name_, errno));
    return static_cast<std::int64_t>(at);
  }

  // Unlike Read, goes on until the buffer is full or the file ends, so a short count means the end
  // was reached. The file's own position does not move, and an error discards the count of bytes
  // read so far.
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", name_, errno));
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return Fail(PathError("sync", name_, errno));
    return Ok();
  }

  Result<FileInfo> Stat() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", name_, errno));
    return infoFrom(st, name_);
  }

  Status Chmod(mode_t perm) override {
    if (::fchmod(fd_, perm) != 0) return Fail(PathError("chmod", name_, errno));
    return Ok();
  }

  Status Chown(std::uint32_t uid, std::uint32_t gid) override {
    if (::fchown(fd_, uid, gid) != 0) return Fail(PathError("chown", name_, errno));
    return Ok();
  }

  Status Close() override {
    if (fd_ < 0) return Fail(PathError("close", name_, EBADF));
    int fd = fd_;
    // Cleared before the close, so that even a failed close leaves the object closed and a second
    // call gets EBADF.
    fd_ = -1;
    // A close interrupted by a signal has still released the descriptor on
    // Linux, so it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return Fail(PathError("close", name_, errno));
    return Ok();
  }

 private:
  int fd_;
  std::string name_;
};

// The names in a directory, without "." and "..".
Result<std::vector<std::string>> entryNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(PathError("open", path, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

Status removeTree(const std::string& path) {
  struct stat st{};
  // lstat makes a symbolic link get unlinked itself, rather than having the tree it points to
  // emptied.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // An empty directory, the usual case, goes without listing it: reading
    // a directory costs a 32 KB buffer.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return Ok();
    // The listing is complete and its stream closed before the recursion starts, so deep trees do
    // not hold a descriptor open per level.
    auto names = entryNames(path);
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      if (auto s = removeTree(JoinPath(path, n)); !s) return s;
    }
    // Reached whatever made the first rmdir fail, so a cause other than remaining entries, such as
    // a missing permission, is reported from here.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("unlinkat", path, errno));
    return Ok();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("unlinkat", path, errno));
  return Ok();
}

}  // namespace

Result<FileInfo> OsFileSystem::Stat(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return infoFrom(st, path);
}

Result<FileInfo> OsFileSystem::Lstat(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return infoFrom(st, path);
}

Result<std::string> OsFileSystem::Readlink(const std::string& path) {
  // readlink cuts a long target short without an error and adds no terminator, so only a result
  // smaller than the buffer is known to be complete. A target of exactly 256 bytes fills the first
  // buffer and is read again with 512.
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::unique_ptr<File>> OsFileSystem::OpenFile(const std::string& path, int flags, mode_t perm) {
  int fd;
  do {
    // The close-on-exec flag is added to whatever the caller passes, so programs started later do
    // not inherit the descriptor.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return std::unique_ptr<File>(std::make_unique<OsFile>(fd, path));
}

Status OsFileSystem::Mkdir(const std::string& path, mode_t perm) {
  if (::mkdir(path.c_str(), perm) != 0) return Fail(PathError("mkdir", path, errno));
  return Ok();
}

Status OsFileSystem::MkdirAll(const std::string& path, mode_t perm) {
  struct stat st{};
  // stat follows symbolic links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // Parents are made first, recursively; the recursion ends at an existing directory, at "/" or
  // "." or when DirName returns the path unchanged.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, perm); !s) return s;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    // Saved because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

Status OsFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return Ok();
  // Report the more telling of the two failures, as unlink of a directory
  // says EISDIR and rmdir of a file says ENOTDIR.
  if (errno != ENOTDIR) err = errno;
  return Fail(PathError("remove", path, err));
}

Status OsFileSystem::RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  return removeTree(path);
}

Status OsFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename", from + " " + to, errno));
  return Ok();
}

Status OsFileSystem::Chmod(const std::string& path, mode_t perm) {
  if (::chmod(path.c_str(), perm) != 0) return Fail(PathError("chmod", path, errno));
  return Ok();
}

Status OsFileSystem::Chown(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) return Fail(PathError("chown", path, errno));
  return Ok();
}

Result<std::vector<FileInfo>> OsFileSystem::ReadDir(const std::string& path) {
  auto names = entryNames(path);
  if (!names) return Fail(names.error());
  // readdir gives names in no particular order; sorting makes the result repeatable.
  std::sort(names->begin(), names->end());
  std::vector<FileInfo> out;
  for (const auto& n : *names) {
    struct stat st{};
    std::string p = JoinPath(path, n);
    if (::lstat(p.c_str(), &st) != 0) {
      // An entry deleted since the names were read is left out instead of failing the whole
      // listing.
      if (errno == ENOENT) continue;
      return Fail(PathError("lstat", p, errno));
    }
    out.push_back(infoFrom(st, p));
  }
  return out;
}

}  // namespace rigkit::util
