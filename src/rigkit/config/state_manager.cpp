#include "rigkit/config/state_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "rigkit/config/versioned_io.h"
#include "util/fatal.h"
#include "util/file_system.h"

namespace rigkit::config {

namespace {

// The state file holds the registry key, so it stays owner-only.
constexpr mode_t kStateFileMode = 0600;

std::string base64Encode(const std::string& raw) {
  if (raw.empty()) return "";
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(const std::string& text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return Fail(Errorf("illegal base64 data at input byte {}", text.size() - text.size() % 4));
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail(Error("illegal base64 data"));
  size_t pad = 0;
  if (text.ends_with("==")) pad = 2;
  else if (text.ends_with("=")) pad = 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Result<std::string> newKey() {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32) != 1) {
    return Fail(Error("failed to generate encryption key"));
  }
  return key;
}

// An exclusive record lock on a lock file beside the state file, held for
// the lifetime of the object. On a file system other than the operating
// system's there is no second process to exclude.
class StateLock {
 public:
  static Result<StateLock> Acquire(util::FileSystem& fs, const std::string& path) {
    StateLock l;
    if (!fs.IsOperatingSystem()) return l;
    std::string lockPath = path + ".lock";
    l.fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (l.fd_ < 0) return Fail(Errorf("failed to open lock file {}: {}", lockPath, std::strerror(errno)));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (::fcntl(l.fd_, F_SETLKW, &fl) != 0) {
      if (errno != EINTR) return Fail(Errorf("failed to lock {}: {}", lockPath, std::strerror(errno)));
    }
    return l;
  }
  StateLock() = default;
  StateLock(StateLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace

void StateManager::LinkToDisk(std::shared_ptr<util::FileSystem> fs, std::string path, util::UserInfo owner) {
  fs_ = std::move(fs);
  statePath_ = std::move(path);
  user_ = owner;
  linkedToDisk_ = true;
}

Status StateManager::Reload() {
  if (!linkedToDisk_) {
    util::Fatal("no disk location known, call LinkToDisk first");
  }
  auto file = LoadVersioned<StateFileV1>(*fs_, statePath_);
  if (!file) return Fail(file.error());
  auto key = base64Decode(file->Secure);
  if (!key) return Fail(key.error());

  system::HostList hosts;
  std::set<system::HostID> seen;
  for (const auto& h : file->Hosts) {
    if (!h.TarInstallState.empty() && h.TarInstallDir.empty()) {
      return Fail(Errorf("error parsing host {}: tarInstallDir is required when tarInstallState is specified",
                         h.Hostname));
    }
    system::HostPtr host;
    if (h.Localhost) {
      host = system::NewLocalHost(h.Hostname, h.DravinctlPath, h.DravinctlConfigPath, h.TarInstallDir,
                                  h.TarInstallState);
    } else {
      std::optional<system::Credentials> creds;
      if (h.SSH) {
        if (h.SSH->Host.empty()) return Fail(Errorf("missing host in ssh credentials for host: {}", h.Hostname));
        creds = system::Credentials{.Port = h.SSH->Port,
                                    .Username = h.SSH->User,
                                    .Host = h.SSH->Host,
                                    .IdentityFile = h.SSH->PrivateKey};
      }
      host = system::NewRemoteHost(h.Hostname, h.DravinctlPath, h.DravinctlConfigPath, h.TarInstallDir,
                                   h.TarInstallState, creds);
    }
    if (!seen.insert(host->ID()).second) return Fail(Errorf("duplicate host in state file: {}", host->ID()));
    hosts.push_back(std::move(host));
  }
  if (key->empty()) {
    auto k = newKey();
    if (!k) return Fail(k.error());
    *key = *k;
  }
  hosts_ = std::move(hosts);
  secureKey_ = std::move(*key);
  return Ok();
}

Status StateManager::Flush() {
  StateFileV1 file;
  file.Secure = base64Encode(secureKey_);
  for (const auto& h : hosts_) {
    HostV1 b;
    b.Hostname = h->Hostname();
    b.Localhost = h->IsLocal();
    if (auto c = h->GetCredentials()) {
      b.SSH = SSHCredentials{.User = c->Username, .Host = c->Host, .Port = c->Port, .PrivateKey = c->IdentityFile};
    }
    b.DravinctlPath = h->DravinctlPath();
    b.DravinctlConfigPath = h->DravinctlConfigPath();
    b.TarInstallDir = h->TarInstallDir();
    // The registered value only: TarInstallState() would turn the default
    // into an explicit path.
    if (auto* l = dynamic_cast<const system::LocalHost*>(h.get())) b.TarInstallState = l->RegisteredTarInstallState();
    if (auto* r = dynamic_cast<const system::RemoteHost*>(h.get())) b.TarInstallState = r->RegisteredTarInstallState();
    file.Hosts.push_back(std::move(b));
  }
  return SaveVersioned(*fs_, statePath_, file, kStateFileMode, &user_);
}

Status StateManager::Transaction(const TransactionFunc& fn) {
  if (!linkedToDisk_) {
    auto next = fn(hosts_);
    if (!next) return Fail(next.error());
    hosts_ = std::move(*next);
    return Ok();
  }
  auto lock = StateLock::Acquire(*fs_, statePath_);
  if (!lock) return Fail(lock.error());
  // Another program may have changed the registry since start-up.
  if (auto st = Reload(); !st) return st;
  auto next = fn(hosts_);
  if (!next) return Fail(next.error());
  hosts_ = std::move(*next);
  return Flush();
}

}  // namespace rigkit::config
