/*
 * Records a directory tree in memory and later brings the disk back to it. Take walks the tree
 * from the root with a list of relative paths and stores kind, mode, owner and content by path.
 * Restore makes two passes: the first removes whatever is unknown or has changed its kind, the
 * second goes through the stored entries and repairs them. The removal has to come first, so that
 * the second pass finds at each path either nothing or something of the right kind.
 */
#include "support/dir_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace rigkit::testing {

namespace {

namespace fs = std::filesystem;

std::string Join(const std::string& root, const std::string& rel) { return rel.empty() ? root : root + "/" + rel; }

Result<std::string> ReadAll(const std::string& path) {
  // With O_NOFOLLOW a symbolic link at the path makes the open fail, so the content of a link's
  // target is not taken for the file's own.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("cannot read {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Fail(Errorf("cannot read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes `data` over the file at `path`, in place when it exists.
Status WriteAll(const std::string& path, const std::string& data, mode_t mode) {
  // Truncating instead of replacing keeps the inode. The mode counts only when the file is
  // created, and the umask cuts it down, so Restore sets the exact mode afterwards.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) return Fail(Errorf("cannot write {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
    // written.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Fail(Errorf("cannot write {}: {}", path, std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return Ok();
}

}  // namespace

Result<DirSnapshot> DirSnapshot::Take(const std::string& root) {
  DirSnapshot snap;
  snap.root_ = root;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    const std::string rel = todo.back();
    todo.pop_back();
    const std::string path = Join(root, rel);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(Errorf("cannot read {}: {}", path, std::strerror(errno)));
    // The mask keeps the permission, set-id and sticky bits and drops the file type, which goes
    // into kind. Kind starts as kFile, so the regular file branch does not set it.
    Entry e{.mode = st.st_mode & 07777, .uid = st.st_uid, .gid = st.st_gid};
    if (S_ISDIR(st.st_mode)) {
      e.kind = Entry::Kind::kDir;
      std::error_code ec;
      for (const auto& child : fs::directory_iterator(path, ec)) {
        const std::string name = child.path().filename().string();
        todo.push_back(rel.empty() ? name : rel + "/" + name);
      }
      if (ec) return Fail(Errorf("cannot list {}: {}", path, ec.message()));
    } else if (S_ISREG(st.st_mode)) {
      auto data = ReadAll(path);
      if (!data) return Fail(data.error());
      e.data = std::move(*data);
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = Entry::Kind::kLink;
      std::error_code ec;
      e.data = fs::read_symlink(path, ec).string();
      if (ec) return Fail(Errorf("cannot read {}: {}", path, ec.message()));
    } else {
      // Sockets, pipes and devices get no entry, which is why Restore later treats them as unknown
      // and removes them.
      continue;
    }
    snap.entries_.emplace(rel, std::move(e));
  }
  return snap;
}

Status DirSnapshot::Restore() const {
  // Away with what was not there, or is of another kind now.
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    const std::string rel = todo.back();
    todo.pop_back();
    const std::string path = Join(root_, rel);
    std::error_code ec;
    for (const auto& child : fs::directory_iterator(path, ec)) {
      const std::string name = child.path().filename().string();
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::lstat(child.path().c_str(), &st) != 0) continue;
      auto it = entries_.find(childRel);
      // Only the kind is compared here; content, mode and owner are left to the second pass. A
      // file that now stands where a directory was is removed here and the directory is made again
      // below.
      const bool same = it != entries_.end() &&
                        ((it->second.kind == Entry::Kind::kDir && S_ISDIR(st.st_mode)) ||
                         (it->second.kind == Entry::Kind::kFile && S_ISREG(st.st_mode)) ||
                         (it->second.kind == Entry::Kind::kLink && S_ISLNK(st.st_mode)));
      if (!same) {
        std::error_code rm;
        fs::remove_all(child.path(), rm);
        if (rm) return Fail(Errorf("cannot remove {}: {}", child.path().string(), rm.message()));
      } else if (S_ISDIR(st.st_mode)) {
        // The type comes from lstat, so a link to a directory is not entered and nothing outside
        // the tree is removed through it.
        todo.push_back(childRel);
      }
    }
    // The root itself must still exist: if it cannot be listed, Restore ends here and nothing is
    // put back.
    if (ec) return Fail(Errorf("cannot list {}: {}", path, ec.message()));
  }
  // Back with what was there, parents first.
  for (const auto& [rel, e] : entries_) {
    const std::string path = Join(root_, rel);
    struct stat st {};
    const bool present = ::lstat(path.c_str(), &st) == 0;
    switch (e.kind) {
      case Entry::Kind::kDir:
        if (!present && ::mkdir(path.c_str(), 0700) != 0) {
          return Fail(Errorf("cannot make {}: {}", path, std::strerror(errno)));
        }
        break;
      case Entry::Kind::kFile: {
        bool differs = !present;
        if (present) {
          auto now = ReadAll(path);
          // A file that cannot be read counts as different and is written again.
          differs = !now || *now != e.data;
        }
        if (differs) {
          if (auto w = WriteAll(path, e.data, e.mode); !w) return w;
        }
        break;
      }
      case Entry::Kind::kLink: {
        std::error_code ec;
        // A link cannot be edited in place, so one with another target is unlinked and made anew.
        if (present && fs::read_symlink(path, ec).string() == e.data && !ec) break;
        ::unlink(path.c_str());
        if (::symlink(e.data.c_str(), path.c_str()) != 0) {
          return Fail(Errorf("cannot link {}: {}", path, std::strerror(errno)));
        }
        break;
      }
    }
    // The owner is set before the mode because a change of owner can clear the set-id bits. lchown
    // acts on a link itself, not on its target.
    if (::lchown(path.c_str(), e.uid, e.gid) != 0) {
      return Fail(Errorf("cannot hand {} back: {}", path, std::strerror(errno)));
    }
    // Links are left out because chmod would follow them and change the target's mode.
    if (e.kind != Entry::Kind::kLink && ::chmod(path.c_str(), e.mode) != 0) {
      return Fail(Errorf("cannot set the mode of {}: {}", path, std::strerror(errno)));
    }
  }
  return Ok();
}

}  // namespace rigkit::testing
