/*
 * Keeps a simulated world and its call log in files that several processes share. A change holds
 * the world lock from before Load until after Store has renamed the new file into place. Call
 * starts are numbered under a second lock on the sequence file, call ends are appended without a
 * lock, and ReadCalls joins the two by number. POSIX record locks belong to the process, and
 * closing any descriptor of the lock file drops them, so a callback must not call a method here
 * that takes the world lock again.
 */
#include "world_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace rigkit::testing::sim {

namespace {

// Reads errno, so call it before close or unlink can overwrite the value.
Error SysError(const std::string& what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// The simulator may run as several users in one test (the login user, a
// sudo target, root), so the world's files are open to all of them. A
// world only ever holds test data in a temporary directory.
void ShareWithAll(int fd) {
  // The umask cuts the mode given to open, so 0666 there is not enough. Only the owner or root may
  // change a mode, hence the uid test.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0666);
}

// write may take only part of the data: if 4 of 10 bytes go out, the next round starts at byte 4
// with 6 left. The error text is built here, so callers can close fd before they look at the
// status.
Status WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("cannot write", path));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// Holds a POSIX record lock on the world's lock file for its lifetime.
class LockGuard {
 public:
  // Waits until the lock is granted. F_WRLCK excludes every other holder, F_RDLCK admits other
  // readers; O_RDWR suits both, as a write lock needs a writable descriptor. Start and length stay
  // zero, which covers the whole file.
  static Result<LockGuard> Take(const std::string& path, short type = F_WRLCK) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(SysError("cannot open lock file", path));
    ShareWithAll(fd);
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    while (::fcntl(fd, F_SETLKW, &fl) != 0) {
      if (errno == EINTR) continue;
      Error e = SysError("cannot lock", path);
      ::close(fd);
      return Fail(e);
    }
    return LockGuard(fd);
  }
  int Fd() const { return fd_; }
  // The source is left with -1, so its destructor does not close the descriptor and drop the lock.
  LockGuard(LockGuard&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }

 private:
  explicit LockGuard(int fd) : fd_(fd) {}
  int fd_;
};

// Takes no lock itself; the callers hold the world lock. Bad syntax and a failed conversion to
// World both end as an error result.
Result<World> Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Errorf("cannot read world file {}: {}", path, std::strerror(errno)));
  try {
    return nlohmann::json::parse(in).get<World>();
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid world file {}: {}", path, e.what()));
  }
}

// The temporary file sits beside the target, so the rename replaces it in one step and a failed
// write leaves the old world intact. Each rename puts a new inode at the path, which is why the
// lock lives on a separate file.
Status Store(const std::string& path, const World& w) {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SysError("cannot write", tmp));
  ShareWithAll(fd);
  Status s = WriteAll(fd, nlohmann::json(w).dump(2) + "\n", tmp);
  ::close(fd);
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = SysError("cannot rename", tmp);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  return Ok();
}

}  // namespace

Status WorldStore::Init() const {
  if (::mkdir(dir_.c_str(), 0777) != 0 && errno != EEXIST) return Fail(SysError("cannot create world", dir_));
  struct stat dst {};
  // Other users need write permission on the directory to create their temporary files and rename
  // them, and the umask may have removed it from mkdir's mode.
  if (::stat(dir_.c_str(), &dst) == 0 && dst.st_uid == ::geteuid()) (void)::chmod(dir_.c_str(), 0777);
  auto lock = LockGuard::Take(Path(kLockFile));
  if (!lock) return Fail(lock.error());
  struct stat st {};
  // Tested under the lock: of two processes that start together, the second finds the first one's
  // world and keeps it.
  if (::stat(Path(kWorldFile).c_str(), &st) == 0) return Ok();
  return Store(Path(kWorldFile), World{});
}

Status WorldStore::Update(const std::function<Status(World&)>& fn) const {
  auto lock = LockGuard::Take(Path(kLockFile));
  if (!lock) return Fail(lock.error());
  auto w = Load(Path(kWorldFile));
  if (!w) return Fail(w.error());
  if (auto s = fn(*w); !s) return s;
  return Store(Path(kWorldFile), *w);
}

Status WorldStore::UpdateIf(const std::function<Result<bool>(World&)>& fn) const {
  auto lock = LockGuard::Take(Path(kLockFile));
  if (!lock) return Fail(lock.error());
  auto w = Load(Path(kWorldFile));
  if (!w) return Fail(w.error());
  auto changed = fn(*w);
  if (!changed) return Fail(changed.error());
  // With false nothing is written, so edits fn made to its copy are dropped.
  if (!*changed) return Ok();
  return Store(Path(kWorldFile), *w);
}

Status WorldStore::ReadShared(const std::function<Status(World&)>& fn) const {
  auto lock = LockGuard::Take(Path(kLockFile), F_RDLCK);
  if (!lock) return Fail(lock.error());
  auto w = Load(Path(kWorldFile));
  if (!w) return Fail(w.error());
  return fn(*w);
}

// Takes the exclusive lock, unlike ReadShared. The lock is gone on return, so the result is a
// snapshot that others may already have replaced.
Result<World> WorldStore::Read() const {
  auto lock = LockGuard::Take(Path(kLockFile));
  if (!lock) return Fail(lock.error());
  return Load(Path(kWorldFile));
}

Result<int64_t> WorldStore::AppendCall(nlohmann::json entry) const {
  std::string seqPath = Path(kCallSeq);
  // Held until return, so lines enter the log in the order of their numbers.
  auto seqLock = LockGuard::Take(seqPath);
  if (!seqLock) return Fail(seqLock.error());
  char buf[32] = {};
  ssize_t n = ::pread(seqLock->Fd(), buf, sizeof buf - 1, 0);
  if (n < 0) return Fail(SysError("cannot read", seqPath));
  // A new, empty file leaves buf all zeros, which reads as 0 and gives the first call number 1;
  // "41" gives 42.
  int64_t seq = std::strtoll(buf, nullptr, 10) + 1;
  entry["seq"] = seq;
  entry["startUs"] = NowUs();

  std::string path = Path(kCallLog);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SysError("cannot append to", path));
  ShareWithAll(fd);
  Status s = WriteAll(fd, entry.dump() + "\n", path);
  ::close(fd);
  if (!s) return Fail(s.error());
  std::string text = std::to_string(seq) + "\n";
  // Saved only after the line is logged, so a failed append does not advance the counter. Numbers
  // grow, so the text never gets shorter and overwriting from offset 0 leaves no old digits: "9"
  // becomes "10".
  if (::pwrite(seqLock->Fd(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return Fail(SysError("cannot write", seqPath));
  }
  return seq;
}

Status WorldStore::AppendCallEnd(int64_t seq) const {
  std::string path = Path(kCallEnds);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SysError("cannot append to", path));
  ShareWithAll(fd);
  // One short line in one write: appends of concurrent calls do not mix.
  Status s = WriteAll(fd, nlohmann::json{{"seq", seq}, {"endUs", NowUs()}}.dump() + "\n", path);
  ::close(fd);
  return s;
}

Result<std::vector<nlohmann::json>> WorldStore::ReadCalls() const {
  auto lock = LockGuard::Take(Path(kLockFile));
  if (!lock) return Fail(lock.error());
  std::vector<nlohmann::json> calls;
  std::ifstream in(Path(kCallLog));
  if (!in) return calls;  // no call yet
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    try {
      calls.push_back(nlohmann::json::parse(line));
    } catch (const std::exception& e) {
      return Fail(Errorf("invalid call log line \"{}\": {}", line, e.what()));
    }
  }
  std::map<int64_t, int64_t> ends;
  std::ifstream endsIn(Path(kCallEnds));
  // When no call has ended the file may not exist; the loop then does not run and no call gets an
  // "endUs".
  while (std::getline(endsIn, line)) {
    // A call that is still writing its end line is still running.
    auto end = nlohmann::json::parse(line, nullptr, false);
    // With exceptions off, a half-written line parses to a discarded value, which is not an object
    // and is skipped. A bad line in the call log above is an error instead.
    if (end.is_object() && end.contains("seq") && end.contains("endUs")) {
      ends[end["seq"].get<int64_t>()] = end["endUs"].get<int64_t>();
    }
  }
  for (auto& c : calls) {
    auto it = c.contains("seq") ? ends.find(c["seq"].get<int64_t>()) : ends.end();
    if (it != ends.end()) c["endUs"] = it->second;
  }
  return calls;
}

}  // namespace rigkit::testing::sim
