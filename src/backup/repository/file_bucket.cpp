#include "backup/repository/file_bucket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

class FileBucket final : public Bucket {
 public:
  explicit FileBucket(std::string dir) : dir_(std::move(dir)) {}

  Status Close() override { return Ok(); }

  Status Delete(const Context&, std::string_view key) override {
    if (auto st = checkKey(key); !st) return st;
    std::string p = path(key);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Fail(pathFailure("delete", key, errno));
    int rc = S_ISDIR(st.st_mode) ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
    if (rc != 0) return Fail(pathFailure("delete", key, errno));
    return Ok();
  }

  Result<bool> Exists(const Context&, std::string_view key) override {
    if (auto st = checkKey(key); !st) return Fail(st.error());
    struct stat st {};
    if (::stat(path(key).c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      return Fail(pathFailure("stat", key, errno));
    }
    return S_ISREG(st.st_mode);
  }

  Result<std::unique_ptr<ListIterator>> List(const Context& ctx, const ListOptions& opts) override {
    // Walk only below the deepest directory the prefix names.
    std::string base;
    if (auto slash = opts.Prefix.rfind('/'); slash != std::string::npos) base = opts.Prefix.substr(0, slash + 1);
    std::vector<ListEntry> all;
    if (auto st = walk(ctx, base, opts, all); !st) return Fail(st.error());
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
    if (auto st = checkKey(key); !st) return Fail(st.error());
    int fd = ::open(path(key).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(pathFailure("open", key, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail(BucketError(BucketErrorKind::NotFound, fmt::format("open {}: not a file", key)));
    }
    return std::unique_ptr<BlobReader>(std::make_unique<FileReader>(fd, st.st_size));
  }

  Status WriteAll(const Context&, std::string_view key, std::string_view data, const WriterOptions&) override {
    if (auto st = checkKey(key); !st) return st;
    if (key.ends_with('/')) return Fail(BucketError(BucketErrorKind::InvalidKey, fmt::format("invalid key {:?}", std::string(key))));
    // Parent directories are made as needed. Other hosts check through their
    // own logins that written objects are visible, so neither directories
    // nor objects are private; they hold no secret.
    std::string rel(key);
    for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      std::string d = path(rel.substr(0, slash));
      if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return Fail(pathFailure("mkdir", rel.substr(0, slash), errno));
    }
    // Written beside the target and renamed, so a reader never sees half.
    std::string target = path(key);
    std::string tmp = target + ".tmp-write";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(pathFailure("create", key, errno));
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return Fail(pathFailure("write", key, err));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return Fail(pathFailure("write", key, err));
    }
    return Ok();
  }

 private:
  std::string path(std::string_view key) const { return dir_ + "/" + std::string(key); }

  // Every file below `rel` (a key prefix ending in "/", or empty), and every
  // directory as a key ending in "/".
  Status walk(const Context& ctx, const std::string& rel, const ListOptions& opts, std::vector<ListEntry>& out) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    std::string d = rel.empty() ? dir_ : path(rel);
    DIR* dir = ::opendir(d.c_str());
    if (dir == nullptr) {
      if (errno == ENOENT || errno == ENOTDIR) return Ok();
      return Fail(pathFailure("list", rel.empty() ? "." : rel, errno));
    }
    std::vector<std::pair<std::string, bool>> children;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat st {};
        if (::stat((d + "/" + std::string(name)).c_str(), &st) != 0) continue;
        isDir = S_ISDIR(st.st_mode);
      }
      children.emplace_back(std::string(name), isDir);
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
      if (auto st = walk(ctx, key, opts, out); !st) return st;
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
