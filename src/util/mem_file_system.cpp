/*
 * Keeps a directory tree as a flat map from cleaned absolute path to node, so work on a subtree
 * becomes a search over key prefixes. Paths are normalised first and then looked up under one
 * mutex. Opening a file hands out an object that shares the node and that mutex, so reads and
 * writes through it act on the bytes the tree holds, and go on working after the path is renamed
 * or removed. Every node except "/" has its parent directory in the map; creating, moving and
 * removing all preserve this.
 */
#include "util/mem_file_system.h"

#include <cerrno>
#include <cstring>

#include "util/path.h"

namespace rigkit::util {

// Holds no path of its own: the name lives only in the map key, so a rename moves the pointer and
// leaves open files attached.
struct MemFileSystem::Node {
  bool dir = false;
  std::string data;
  mode_t perm = 0;
  std::chrono::system_clock::time_point mtime;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct MemFileSystem::State {
  // Guards the map and also the contents of the nodes, which open files change through the same
  // mutex.
  std::mutex mu;
  // Keyed by the cleaned absolute path; "/" is always there.
  std::map<std::string, std::shared_ptr<Node>> nodes;
};

namespace {

using Node = MemFileSystem::Node;

// Lookups compare whole strings, so each path must pass through here before it meets the map; "a"
// and "/a" then reach the same node.
std::string norm(const std::string& path) { return CleanPath(IsAbsPath(path) ? path : "/" + path); }

FileInfo infoOf(const std::string& path, const Node& n) {
  FileInfo fi;
  fi.name = BaseName(path);
  fi.size = static_cast<std::int64_t>(n.data.size());
  // The file type is not stored in perm but added here from the dir flag.
  fi.mode = (n.dir ? S_IFDIR : S_IFREG) | n.perm;
  fi.mtime = n.mtime;
  fi.uid = n.uid;
  fi.gid = n.gid;
  return fi;
}

using NodeMap = std::map<std::string, std::shared_ptr<Node>>;

// The first entry below `dir` (map order puts "/a-b" between "/a" and
// "/a/x", so the entry after `dir` itself is not necessarily a child).
NodeMap::iterator firstChild(NodeMap& nodes, const std::string& dir) {
  std::string prefix = dir == "/" ? "/" : dir + "/";
  // With "/a", "/a-b" and "/a/x" in the map, searching for "/a/" lands on "/a/x". If the directory
  // is empty the result is some unrelated later entry or the end, so callers check it with
  // isChild.
  auto it = nodes.lower_bound(prefix);
  // For the root the prefix is itself a key, and "/" must not count as its own child.
  if (it != nodes.end() && it->first == "/") ++it;
  return it;
}

// True at any depth below the parent, not just for direct entries. The check for a slash right
// after the prefix keeps "/ab" from passing as a child of "/a".
bool isChild(const std::string& parent, const std::string& p) {
  if (parent == "/") return p.size() > 1;
  return p.size() > parent.size() && p.compare(0, parent.size(), parent) == 0 && p[parent.size()] == '/';
}

class MemFile final : public File {
 public:
  MemFile(std::shared_ptr<std::mutex> mu, std::shared_ptr<Node> node, std::string name, int flags)
      : mu_(std::move(mu)), node_(std::move(node)), name_(std::move(name)), flags_(flags) {}

  const std::string& Name() const override { return name_; }

  Result<std::size_t> Read(std::span<char> buf) override {
    std::lock_guard lock(*mu_);
    if (closed_ || (flags_ & O_ACCMODE) == O_WRONLY) return Fail(PathError("read", name_, EBADF));
    if (node_->dir) return Fail(PathError("read", name_, EISDIR));
    // At or past the end, which Seek allows, a read gives 0 bytes; this also keeps the subtraction
    // below from wrapping.
    if (pos_ >= node_->data.size()) return std::size_t{0};
    std::size_t n = std::min(buf.size(), node_->data.size() - pos_);
    std::memcpy(buf.data(), node_->data.data() + pos_, n);
    pos_ += n;
    return n;
  }

  Status Write(std::string_view data) override {
    std::lock_guard lock(*mu_);
    if (closed_ || (flags_ & O_ACCMODE) == O_RDONLY) return Fail(PathError("write", name_, EBADF));
    // In append mode the position is moved to the end on each write, under the lock, so data added
    // through another open file is not overwritten.
    if (flags_ & O_APPEND) pos_ = node_->data.size();
    // A write beyond the end fills the gap with zero bytes: with 3 bytes stored and the position
    // at 5, writing 2 bytes grows the data to 7 and leaves bytes 3 and 4 zero.
    if (node_->data.size() < pos_ + data.size()) node_->data.resize(pos_ + data.size());
    node_->data.replace(pos_, data.size(), data);
    pos_ += data.size();
    node_->mtime = std::chrono::system_clock::now();
    return Ok();
  }

  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    std::lock_guard lock(*mu_);
    if (closed_) return Fail(PathError("seek", name_, EBADF));
    // An unknown whence becomes -1, which no valid base can be, and so ends in EINVAL below. Going
    // past the end is allowed and does not grow the file until something is written.
    std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<std::int64_t>(pos_)
                                             : whence == SEEK_END ? static_cast<std::int64_t>(node_->data.size()) : -1;
    if (base < 0 || base + offset < 0) return Fail(PathError("seek", name_, EINVAL));
    pos_ = static_cast<std::size_t>(base + offset);
    return base + offset;
  }

  // Leaves pos_ alone, so it can be mixed with Read and Write without disturbing where they
  // continue.
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    std::lock_guard lock(*mu_);
    if (closed_ || (flags_ & O_ACCMODE) == O_WRONLY) return Fail(PathError("read", name_, EBADF));
    if (node_->dir) return Fail(PathError("read", name_, EISDIR));
    if (offset < 0) return Fail(PathError("read", name_, EINVAL));
    auto off = static_cast<std::size_t>(offset);
    if (off >= node_->data.size()) return std::size_t{0};
    std::size_t n = std::min(buf.size(), node_->data.size() - off);
    std::memcpy(buf.data(), node_->data.data() + off, n);
    return n;
  }

  // Written data is in the node as soon as Write returns, so there is nothing to flush.
  Status Sync() override { return closed_ ? Fail(PathError("sync", name_, EBADF)) : Ok(); }

  Result<FileInfo> Stat() override {
    std::lock_guard lock(*mu_);
    return infoOf(name_, *node_);
  }

  Status Chmod(mode_t perm) override {
    std::lock_guard lock(*mu_);
    if (closed_) return Fail(PathError("chmod", name_, EBADF));
    node_->perm = perm & 07777;
    return Ok();
  }

  Status Chown(std::uint32_t uid, std::uint32_t gid) override {
    std::lock_guard lock(*mu_);
    if (closed_) return Fail(PathError("chown", name_, EBADF));
    node_->uid = uid;
    node_->gid = gid;
    return Ok();
  }

  Status Close() override {
    if (closed_) return Fail(PathError("close", name_, EBADF));
    closed_ = true;
    return Ok();
  }

 private:
  // Shares ownership of the whole State the mutex sits in, so locking still works after the file
  // system object is gone.
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<Node> node_;
  std::string name_;
  int flags_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

MemFileSystem::MemFileSystem() : state_(std::make_shared<State>()) {
  auto root = std::make_shared<Node>();
  root->dir = true;
  root->perm = 0755;
  root->mtime = std::chrono::system_clock::now();
  // The root has to exist from the start: parentErr looks up the parent of each new path, and for
  // a top-level entry that is "/".
  state_->nodes["/"] = root;
}

namespace {

// The parent of p must be an existing directory for p to be made.
int parentErr(const std::map<std::string, std::shared_ptr<Node>>& nodes, const std::string& p) {
  // Looking one level up is enough, because that parent could itself only be made inside an
  // existing directory.
  auto it = nodes.find(DirName(p));
  if (it == nodes.end()) return ENOENT;
  if (!it->second->dir) return ENOTDIR;
  return 0;
}

}  // namespace

Result<FileInfo> MemFileSystem::Stat(const std::string& path) {
  std::lock_guard lock(state_->mu);
  std::string p = norm(path);
  auto it = state_->nodes.find(p);
  if (it == state_->nodes.end()) {
    // Tells a path below a regular file (ENOTDIR) from one that is simply absent.
    int err = parentErr(state_->nodes, p);
    return Fail(PathError("stat", path, err == ENOTDIR ? ENOTDIR : ENOENT));
  }
  return infoOf(p, *it->second);
}

Result<std::unique_ptr<File>> MemFileSystem::OpenFile(const std::string& path, int flags, mode_t perm) {
  // The file keeps the mutex alive on its own.
  std::shared_ptr<std::mutex> mu(state_, &state_->mu);
  std::lock_guard lock(*mu);
  std::string p = norm(path);
  auto it = state_->nodes.find(p);
  bool writable = (flags & O_ACCMODE) != O_RDONLY;
  std::shared_ptr<Node> node;
  if (it != state_->nodes.end()) {
    if ((flags & O_CREAT) && (flags & O_EXCL)) return Fail(PathError("open", path, EEXIST));
    node = it->second;
    // A directory can still be opened read-only, for example to call Stat or Chmod on it; reading
    // its bytes gives EISDIR.
    if (node->dir && writable) return Fail(PathError("open", path, EISDIR));
    // Truncation needs write access, and it empties the shared node, so files already open on it
    // see the data vanish too. The perm argument is not applied to an existing node.
    if (writable && (flags & O_TRUNC)) node->data.clear();
  } else {
    if (!(flags & O_CREAT)) return Fail(PathError("open", path, ENOENT));
    if (int err = parentErr(state_->nodes, p); err != 0) return Fail(PathError("open", path, err));
    node = std::make_shared<Node>();
    node->perm = perm & 07777;
    node->mtime = std::chrono::system_clock::now();
    state_->nodes[p] = node;
  }
  return std::unique_ptr<File>(std::make_unique<MemFile>(mu, node, path, flags));
}

Status MemFileSystem::Mkdir(const std::string& path, mode_t perm) {
  std::lock_guard lock(state_->mu);
  std::string p = norm(path);
  if (state_->nodes.contains(p)) return Fail(PathError("mkdir", path, EEXIST));
  if (int err = parentErr(state_->nodes, p); err != 0) return Fail(PathError("mkdir", path, err));
  auto n = std::make_shared<Node>();
  n->dir = true;
  n->perm = perm & 07777;
  n->mtime = std::chrono::system_clock::now();
  state_->nodes[p] = n;
  return Ok();
}

// Takes no lock itself, since Stat and Mkdir each lock the mutex and it is not recursive.
Status MemFileSystem::MkdirAll(const std::string& path, mode_t perm) {
  std::string p = norm(path);
  std::vector<std::string> chain;
  // Collects the path and its ancestors from the deepest up, then walks them in reverse so that
  // parents come first: "/a/b" is handled as "/a", then "/a/b".
  for (std::string cur = p; cur != "/"; cur = DirName(cur)) chain.push_back(cur);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto st = Stat(*it);
    if (st) {
      if (!st->IsDir()) return Fail(PathError("mkdir", *it, ENOTDIR));
      continue;
    }
    // Another thread may make the directory between the Stat and this call, so "already exists" is
    // not a failure.
    if (auto m = Mkdir(*it, perm); !m && !Is(m.error(), ErrExist)) return m;
  }
  return Ok();
}

Status MemFileSystem::Remove(const std::string& path) {
  std::lock_guard lock(state_->mu);
  std::string p = norm(path);
  auto it = state_->nodes.find(p);
  if (it == state_->nodes.end()) return Fail(PathError("remove", path, ENOENT));
  if (p == "/") return Fail(PathError("remove", path, EBUSY));
  if (it->second->dir) {
    // One look suffices, as everything below a directory is contiguous in the map from its first
    // child on.
    auto child = firstChild(state_->nodes, p);
    if (child != state_->nodes.end() && isChild(p, child->first)) return Fail(PathError("remove", path, ENOTEMPTY));
  }
  state_->nodes.erase(it);
  return Ok();
}

Status MemFileSystem::RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  std::lock_guard lock(state_->mu);
  std::string p = norm(path);
  // The whole map is scanned because an unrelated key such as "/a-b" can sit between "/a" and its
  // children. For "/" everything but the root itself goes, and a missing path is no error.
  for (auto it = state_->nodes.begin(); it != state_->nodes.end();) {
    if ((it->first == p && p != "/") || isChild(p, it->first)) {
      it = state_->nodes.erase(it);
    } else {
      ++it;
    }
  }
  return Ok();
}

Status MemFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(state_->mu);
  std::string f = norm(from), t = norm(to);
  std::string both = from + " " + to;
  auto it = state_->nodes.find(f);
  if (it == state_->nodes.end()) return Fail(PathError("rename", both, ENOENT));
  if (f == t) return Ok();
  if (int err = parentErr(state_->nodes, t); err != 0) return Fail(PathError("rename", both, err));
  // Moving a directory below itself would cut the subtree off from the root.
  if (isChild(f, t)) return Fail(PathError("rename", both, EINVAL));
  if (auto dst = state_->nodes.find(t); dst != state_->nodes.end()) {
    // The target may be replaced only by the same kind of node, and a directory only when it is
    // empty.
    if (dst->second->dir != it->second->dir) return Fail(PathError("rename", both, dst->second->dir ? EISDIR : ENOTDIR));
    auto child = firstChild(state_->nodes, t);
    if (dst->second->dir && child != state_->nodes.end() && isChild(t, child->first)) {
      return Fail(PathError("rename", both, ENOTEMPTY));
    }
  }
  // The subtree is lifted out first and put back afterwards, so the scan never meets a key it has
  // just inserted. Renaming "/a" to "/b" turns "/a/x" into "/b" plus "/x", and "/a" into "/b" plus
  // nothing.
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> moved;
  for (auto i = state_->nodes.begin(); i != state_->nodes.end();) {
    if (i->first == f || isChild(f, i->first)) {
      moved.emplace_back(t + i->first.substr(f.size()), i->second);
      i = state_->nodes.erase(i);
    } else {
      ++i;
    }
  }
  // Assignment by key also replaces an existing target, whose node lives on only while a file
  // holds it open.
  for (auto& [k, v] : moved) state_->nodes[k] = v;
  return Ok();
}

Status MemFileSystem::Chmod(const std::string& path, mode_t perm) {
  std::lock_guard lock(state_->mu);
  auto it = state_->nodes.find(norm(path));
  if (it == state_->nodes.end()) return Fail(PathError("chmod", path, ENOENT));
  it->second->perm = perm & 07777;
  return Ok();
}

Status MemFileSystem::Chown(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  std::lock_guard lock(state_->mu);
  auto it = state_->nodes.find(norm(path));
  if (it == state_->nodes.end()) return Fail(PathError("chown", path, ENOENT));
  it->second->uid = uid;
  it->second->gid = gid;
  return Ok();
}

Result<std::vector<FileInfo>> MemFileSystem::ReadDir(const std::string& path) {
  std::lock_guard lock(state_->mu);
  std::string p = norm(path);
  auto it = state_->nodes.find(p);
  if (it == state_->nodes.end()) return Fail(PathError("open", path, ENOENT));
  if (!it->second->dir) return Fail(PathError("readdirent", path, ENOTDIR));
  std::vector<FileInfo> out;
  for (auto i = firstChild(state_->nodes, p); i != state_->nodes.end() && isChild(p, i->first); ++i) {
    // The range covers all depths, so deeper entries are filtered out here. Map order leaves the
    // result sorted by name.
    if (DirName(i->first) == p) out.push_back(infoOf(i->first, *i->second));
  }
  return out;
}

}  // namespace rigkit::util
