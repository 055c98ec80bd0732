#include "world_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace rigkit::testing::sim {

namespace {

Error SysError(const std::string& what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Holds a POSIX record lock on the world's lock file for its lifetime.
class LockGuard {
 public:
  static Result<LockGuard> Take(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(SysError("cannot open lock file", path));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (::fcntl(fd, F_SETLKW, &fl) != 0) {
      if (errno == EINTR) continue;
      Error e = SysError("cannot lock", path);
      ::close(fd);
      return Fail(e);
    }
    return LockGuard(fd);
  }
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

Result<World> Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Errorf("cannot read world file {}: {}", path, std::strerror(errno)));
  try {
    return nlohmann::json::parse(in).get<World>();
  } catch (const std::exception& e) {
    return Fail(Errorf("invalid world file {}: {}", path, e.what()));
  }
}

Status Store(const std::string& path, const World& w) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return Fail(SysError("cannot write", tmp));
    out << nlohmann::json(w).dump(2) << '\n';
    out.flush();
    if (!out) return Fail(SysError("cannot write", tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(SysError("cannot rename", tmp));
  return Ok();
}

}  // namespace

Status WorldStore::Init() const {
  if (::mkdir(dir_.c_str(), 0777) != 0 && errno != EEXIST) return Fail(SysError("cannot create world", dir_));
  auto lock = LockGuard::Take(Path(kLockFile));
  if (!lock) return Fail(lock.error());
  struct stat st {};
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

Result<World> WorldStore::Read() const {
  auto lock = LockGuard::Take(Path(kLockFile));
  if (!lock) return Fail(lock.error());
  return Load(Path(kWorldFile));
}

Status WorldStore::AppendCall(const nlohmann::json& entry) const {
  std::string path = Path(kCallLog);
  std::ofstream out(path, std::ios::app);
  if (!out) return Fail(SysError("cannot append to", path));
  out << entry.dump() << '\n';
  out.flush();
  if (!out) return Fail(SysError("cannot append to", path));
  return Ok();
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
  return calls;
}

}  // namespace rigkit::testing::sim
