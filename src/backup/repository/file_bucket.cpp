#include "backup/repository/file_bucket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "util/path.h"

namespace rigkit::backup::repository {
namespace {

std::string sysError(int err) { return std::strerror(err); }

Error pathFailure(std::string_view op, std::string_view key, int err) {
  std::string text = fmt::format("{} {}: {}", op, key, sysError(err));
  return err == ENOENT || err == ENOTDIR ? BucketError(BucketErrorKind::NotFound, std::move(text)) : Error(std::move(text));
}

// A key names a place below the directory only: no absolute path, no
// "..", no empty element (a single trailing "/" names a directory).
Status checkKey(std::string_view key) {
  std::string_view k = key;
  if (k.ends_with('/')) k.remove_suffix(1);
  bool bad = k.empty() || k.front() == '/' || k.find('\0') != std::string_view::npos;
  std::size_t start = 0;
  while (!bad && start <= k.size()) {
    auto end = k.find('/', start);
    if (end == std::string_view::npos) end = k.size();
    std::string_view elem = k.substr(start, end - start);
    bad = elem.empty() || elem == "..";
    start = end + 1;
  }
  if (bad) return Fail(BucketError(BucketErrorKind::InvalidKey, fmt::format("invalid key {:?}", std::string(key))));
  return Ok();
}

class FileReader final : public BlobReader {
 public:
  FileReader(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  ~FileReader() override { (void)Close(); }
  std::int64_t Size() const override { return size_; }
  Result<std::size_t> Read(std::span<char> buf) override {
    if (fd_ < 0) return Fail(Error("read on a closed reader"));
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(Errorf("read: {}", sysError(errno)));
    }
  }
  Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return Ok();
  }

 private:
  int fd_;
  std::int64_t size_;
};

// The listing is gathered at once: a local directory has no pages.
class VectorIterator final : public ListIterator {
 public:
  explicit VectorIterator(std::vector<ListEntry> entries) : entries_(std::move(entries)) {}
  Result<std::optional<ListEntry>> Next() override {
    if (pos_ == entries_.size()) return std::optional<ListEntry>();
    return std::optional<ListEntry>(std::move(entries_[pos_++]));
  }

 private:
  std::vector<ListEntry> entries_;
  std::size_t pos_ = 0;
};

// An owned descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// A file or directory on the way to a key that the running user may not
// open, while its parent could be read: a fault of that entry alone.
Error accessDenied(std::string_view op, std::string_view key, int err) {
  return BucketError(BucketErrorKind::AccessDenied, fmt::format("{} {}: {}", op, key, sysError(err)));
}

Error linkRefused(std::string_view key) {
  return BucketError(BucketErrorKind::SymbolicLink, fmt::format("refusing to follow a symbolic link in {}", key));
}

bool isLinkAt(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The elements of a checked key, without a final "/".
std::vector<std::string> elementsOf(std::string_view key) {
  if (key.ends_with('/')) key.remove_suffix(1);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= key.size()) {
    auto end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    out.emplace_back(key.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The directory holding a key's last element and that element's name.
struct Place {
  Fd dir;
  std::string name;
};

// Anyone who can write into a shared repository can plant a link in it, so
// below the root every level is opened from its parent's descriptor and a
// link is never followed: a key cannot reach outside the directory.
class FileBucket final : public Bucket {
 public:
  explicit FileBucket(std::string dir) : dir_(std::move(dir)) {}

  Status Close() override { return Ok(); }

  Status Delete(const Context&, std::string_view key) override {
    auto place = locate(key, false);
    if (!place) return Fail(place.error());
    struct stat st {};
    if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(pathFailure("delete", key, errno));
    }
    if (S_ISLNK(st.st_mode)) return Fail(linkRefused(key));
    if (::unlinkat(place->dir.get(), place->name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      return Fail(pathFailure("delete", key, errno));
    }
    return Ok();
  }

  Result<bool> Exists(const Context&, std::string_view key) override {
    auto place = locate(key, false);
    if (!place) {
      if (IsNotFound(place.error())) return false;
      return Fail(place.error());
    }
    struct stat st {};
    if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return Fail(pathFailure("stat", key, errno));
    }
    if (S_ISLNK(st.st_mode)) return Fail(linkRefused(key));
    return S_ISREG(st.st_mode);
  }

  Result<std::unique_ptr<ListIterator>> List(const Context& ctx, const ListOptions& opts) override {
    // Walk only below the deepest directory the prefix names.
    std::string base;
    if (auto slash = opts.Prefix.rfind('/'); slash != std::string::npos) base = opts.Prefix.substr(0, slash + 1);
    auto from = openDir(base);
    if (!from) {
      if (IsNotFound(from.error())) {
        return std::unique_ptr<ListIterator>(std::make_unique<VectorIterator>(std::vector<ListEntry>{}));
      }
      return Fail(from.error());
    }
    std::vector<ListEntry> all;
    if (auto st = walk(ctx, std::move(*from), base, opts, all); !st) return Fail(st.error());
    std::vector<ListEntry> out;
    for (auto& e : all) {
      if (!e.Key.starts_with(opts.Prefix)) continue;
      if (!opts.Delimiter.empty()) {
        auto d = e.Key.find(opts.Delimiter, opts.Prefix.size());
        if (d != std::string::npos) {
          e.Key.resize(d + opts.Delimiter.size());
          e.IsDir = true;
        } else if (e.IsDir) {
          continue;
        }
      } else if (e.IsDir) {
        continue;
      }
      out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const ListEntry& a, const ListEntry& b) { return a.Key < b.Key; });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return std::unique_ptr<ListIterator>(std::make_unique<VectorIterator>(std::move(out)));
  }

  Result<std::unique_ptr<BlobReader>> NewReader(const Context&, std::string_view key, const ReaderOptions&) override {
    auto place = locate(key, false);
    if (!place) return Fail(place.error());
    const auto notRegular = [&] {
      return BucketError(BucketErrorKind::NotRegularFile, fmt::format("open {}: not a regular file", key));
    };
    // A device is not even opened: an open alone may act on it. What is
    // swapped in after this look is caught by the checks on the open below.
    struct stat st {};
    if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) &&
        !S_ISREG(st.st_mode)) {
      return Fail(notRegular());
    }
    // Non-blocking, so that a FIFO planted at the key cannot hold the open
    // until a writer comes; only a regular file is read, in blocking mode.
    int fd = ::openat(place->dir.get(), place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP && isLinkAt(place->dir.get(), place->name)) return Fail(linkRefused(key));
      if (err == EACCES || err == EPERM) return Fail(accessDenied("open", key, err));
      // What a socket gives.
      if (err == ENXIO) return Fail(notRegular());
      return Fail(pathFailure("open", key, err));
    }
    Fd file(fd);
    if (::fstat(fd, &st) != 0) return Fail(pathFailure("stat", key, errno));
    if (!S_ISREG(st.st_mode)) return Fail(notRegular());
    if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return Fail(pathFailure("open", key, errno));
    }
    return std::unique_ptr<BlobReader>(std::make_unique<FileReader>(file.release(), st.st_size));
  }

  Status WriteAll(const Context&, std::string_view key, std::string_view data, const WriterOptions&) override {
    if (key.ends_with('/')) return Fail(BucketError(BucketErrorKind::InvalidKey, fmt::format("invalid key {:?}", std::string(key))));
    // Parent directories are made as needed. Other hosts check through their
    // own logins that written objects are visible, so neither directories
    // nor objects are private; they hold no secret.
    auto place = locate(key, true);
    if (!place) return Fail(place.error());
    const int dir = place->dir.get();
    if (isLinkAt(dir, place->name)) return Fail(linkRefused(key));
    // Written beside the target under a new name and renamed, so a reader
    // never sees half and nothing already there is written through.
    std::string tmp;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0; ++attempt) {
      tmp = fmt::format(".{}.tmp-{}-{}", place->name, ::getpid(), attempt);
      fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0 && (errno != EEXIST || attempt > 100)) return Fail(pathFailure("create", key, errno));
    }
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        ::unlinkat(dir, tmp.c_str(), 0);
        return Fail(pathFailure("write", key, err));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 || ::renameat(dir, tmp.c_str(), dir, place->name.c_str()) != 0) {
      int err = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      return Fail(pathFailure("write", key, err));
    }
    return Ok();
  }

 private:
  // The root itself may be a link (the operator named it); nothing below is.
  Result<Fd> openRoot() const {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(pathFailure("open", dir_, errno));
    return Fd(fd);
  }

  // One directory below `parent`, never through a link; `key` names the
  // whole key in errors.
  static Result<Fd> openBelow(const Fd& parent, const std::string& name, std::string_view key, bool make) {
    if (make && ::mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(pathFailure("mkdir", key, errno));
    }
    int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Fd(fd);
    int err = errno;
    // Which of the two a link gives depends on the kernel; ask the entry.
    if ((err == ELOOP || err == ENOTDIR) && isLinkAt(parent.get(), name)) return Fail(linkRefused(key));
    if (err == EACCES || err == EPERM) return Fail(accessDenied(make ? "mkdir" : "open", key, err));
    return Fail(pathFailure(make ? "mkdir" : "open", key, err));
  }

  // The directory a checked key's last element is in, every level below the
  // root opened without following a link (and made when `make`).
  Result<Place> locate(std::string_view key, bool make) const {
    if (auto st = checkKey(key); !st) return Fail(st.error());
    auto elems = elementsOf(key);
    auto dir = openRoot();
    if (!dir) return Fail(dir.error());
    for (std::size_t i = 0; i + 1 < elems.size(); ++i) {
      auto next = openBelow(*dir, elems[i], key, make);
      if (!next) return Fail(next.error());
      *dir = std::move(*next);
    }
    return Place{std::move(*dir), std::move(elems.back())};
  }

  // The directory a key prefix ending in "/" (or empty, the root) names.
  Result<Fd> openDir(const std::string& rel) const {
    auto dir = openRoot();
    if (!dir || rel.empty()) return dir;
    if (auto st = checkKey(rel); !st) return Fail(st.error());
    for (const auto& e : elementsOf(rel)) {
      auto next = openBelow(*dir, e, rel, false);
      if (!next) return Fail(next.error());
      *dir = std::move(*next);
    }
    return dir;
  }

  // Every file below `rel` (a key prefix ending in "/", or empty) whose
  // directory is `fd`, and every directory as a key ending in "/". A link
  // is no object and leads nowhere: it is left out.
  Status walk(const Context& ctx, Fd fd, const std::string& rel, const ListOptions& opts, std::vector<ListEntry>& out) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    const int parent = fd.get();
    DIR* dir = ::fdopendir(::dup(parent));
    if (dir == nullptr) return Fail(pathFailure("list", rel.empty() ? "." : rel, errno));
    std::vector<std::pair<std::string, bool>> children;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      // Only regular files are objects: a FIFO, socket or device cannot be
      // read as one, and a link leads nowhere.
      if (type != DT_DIR && type != DT_REG) continue;
      children.emplace_back(std::string(name), type == DT_DIR);
    }
    ::closedir(dir);
    for (auto& [name, isDir] : children) {
      std::string key = rel + name;
      if (!isDir) {
        out.push_back(ListEntry{std::move(key), false});
        continue;
      }
      key += "/";
      // A directory that cannot hold a match is not entered.
      bool related = key.starts_with(opts.Prefix) || opts.Prefix.starts_with(key);
      if (!related) continue;
      out.push_back(ListEntry{key, true});
      bool grouped = !opts.Delimiter.empty() && key.size() > opts.Prefix.size() &&
                     key.find(opts.Delimiter, opts.Prefix.size()) != std::string::npos;
      if (grouped) continue;  // listed as one common prefix
      auto sub = openBelow(fd, name, key, false);
      if (!sub) {
        // Replaced by a link or removed since it was read: nothing to list.
        // One that may not be opened could hold objects: a listing without
        // them would let a deletion count them as gone.
        const auto* d = sub.error().As<BucketErrorDetail>();
        if (d != nullptr && d->kind != BucketErrorKind::AccessDenied) continue;
        return Fail(sub.error());
      }
      if (auto st = walk(ctx, std::move(*sub), key, opts, out); !st) return st;
    }
    return Ok();
  }

  std::string dir_;
};

}  // namespace

Result<std::unique_ptr<Bucket>> OpenFileBucket(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Errorf("stat {}: {}", dir, sysError(errno)));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("{} is not a directory", dir));
  return std::unique_ptr<Bucket>(std::make_unique<FileBucket>(util::CleanPath(dir)));
}

}  // namespace rigkit::backup::repository
