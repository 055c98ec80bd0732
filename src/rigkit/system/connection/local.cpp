#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "rigkit/system/connection/connection.h"
#include "util/atomic_file.h"
#include "util/file_system.h"
#include "util/path.h"

namespace rigkit::system::connection {

namespace {

struct NoLock final : util::HeldLock {};

std::string ownerName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

// A lock file made earlier with another mode: the holder's own is given
// `perm`, so that others may open it again; one the holder cannot open is
// reported with its owner, the one who can change it. Links and anything but
// a regular file are left for the lock's own refusal.
Status adoptLockFile(const std::string& path, mode_t perm) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == EACCES && ::lstat(path.c_str(), &st) == 0) {
      return Fail(Errorf("cannot open the lock file {} (owned by {}, mode {:04o}): {}", path, ownerName(st.st_uid),
                         st.st_mode & 07777, std::strerror(err)));
    }
    return Ok();
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != perm) {
    (void)::fchmod(fd, perm);
  }
  ::close(fd);
  return Ok();
}

}  // namespace

Result<util::HeldLockPtr> LockLocalFile(const Context& ctx, util::FileSystem& fs, const std::string& path,
                                        mode_t perm) {
  // A file system of the process's own memory has no other process to
  // exclude.
  if (!fs.IsOperatingSystem()) return util::HeldLockPtr(std::make_unique<NoLock>());
  const std::string dir = util::DirName(path);
  auto exists = fs.Exists(dir);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    if (auto st = fs.MkdirAll(dir, 0755); !st) return Fail(st.error());
  }
  if (auto st = adoptLockFile(path, perm); !st) return Fail(st.error());
  return util::LockExclusive(ctx, path, perm);
}

namespace {

class LocalFs final : public Fs {
 public:
  explicit LocalFs(std::shared_ptr<util::FileSystem> fs) : fs_(std::move(fs)) {}

  Result<bool> Exists(const Context&, const std::string& path) override { return fs_->Exists(path); }
  Status MkdirAll(const Context&, const std::string& path, mode_t perm) override { return fs_->MkdirAll(path, perm); }
  Result<std::string> ReadFile(const Context&, const std::string& path) override { return fs_->ReadFile(path); }
  Status Remove(const Context&, const std::string& path) override { return fs_->Remove(path); }
  Status RemoveAll(const Context&, const std::string& path) override { return fs_->RemoveAll(path); }
  Status Rename(const Context&, const std::string& from, const std::string& to) override {
    return fs_->Rename(from, to);
  }
  // The suite's own files (a tar host's dravinctl configuration, its node
  // metadata) are never written through a link someone else left at the
  // path: a written file is made anew and renamed over it, and a touched
  // one is not opened through a link.
  Status WriteFile(const Context&, const std::string& path, std::string_view data, mode_t perm) override {
    return util::AtomicWriteFile(*fs_, path, data, perm);
  }

  Result<util::HeldLockPtr> Lock(const Context& ctx, const std::string& path, mode_t perm) override {
    return LockLocalFile(ctx, *fs_, path, perm);
  }

  Status Touch(const Context&, const std::string& path, mode_t perm) override {
    auto f = fs_->OpenFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW, perm);
    if (!f) return Fail(f.error());
    return (*f)->Close();
  }

  Status SendFile(const Context&, const std::string& src, const std::string& dest) override {
    auto info = fs_->Stat(src);
    if (!info) return Fail(info.error());
    auto in = fs_->OpenFile(src, O_RDONLY, 0);
    if (!in) return Fail(in.error());
    auto out = fs_->OpenFile(dest, O_WRONLY | O_CREAT | O_TRUNC, info->Perm());
    if (!out) return Fail(out.error());
    std::int64_t copied = 0;
    Status copy_status = Ok();
    char buf[65536];
    for (;;) {
      auto n = (*in)->Read(buf);
      if (!n) {
        copy_status = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      if (auto st = (*out)->Write(std::string_view(buf, *n)); !st) {
        copy_status = st;
        break;
      }
      copied += static_cast<std::int64_t>(*n);
    }
    auto closed_out = (*out)->Close();
    (void)(*in)->Close();
    if (copy_status && copied != info->size) {
      return Fail(Errorf("Copied only {} bytes out of {}", copied, info->size));
    }
    if (!copy_status) return copy_status;
    return closed_out;
  }

  Result<std::string> TempFile(const Context&, const std::string& dir, const std::string& prefix,
                               mode_t perm) override {
    auto f = fs_->CreateTemp(dir, prefix);
    if (!f) return Fail(f.error());
    std::string path = (*f)->Name();
    // On the open file: its name may lead elsewhere by now.
    Status st = (*f)->Chmod(perm);
    Status closed = (*f)->Close();
    if (st) st = closed;
    if (!st) {
      if (auto rm = fs_->Remove(path); !rm) {
        return Fail(Errorf("failed to cleanup temp file '{}' after failed close and chmod: {}", path,
                           rm.error().What()));
      }
      return Fail(st.error());
    }
    return path;
  }

 private:
  std::shared_ptr<util::FileSystem> fs_;
};

class LocalConnection final : public Connection {
 public:
  LocalConnection(util::commander::Commander exec, std::shared_ptr<util::FileSystem> fs)
      : exec_(std::move(exec)), fs_(std::move(fs)) {}
  util::commander::Commander Commander() const override { return exec_; }
  std::unique_ptr<connection::Fs> Fs() const override { return std::make_unique<LocalFs>(fs_); }

 private:
  util::commander::Commander exec_;
  std::shared_ptr<util::FileSystem> fs_;
};

}  // namespace

std::shared_ptr<Connection> Local(util::commander::Commander exec, std::shared_ptr<util::FileSystem> fs) {
  return std::make_shared<LocalConnection>(std::move(exec), std::move(fs));
}

}  // namespace rigkit::system::connection
