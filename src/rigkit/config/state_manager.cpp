/*
 * Keeps the host registry in memory and in step with one state file. LinkToDisk must come before
 * Reload; Reload turns file records into hosts, and Flush turns hosts back into records.
 * Transaction ties them together: lock, reload, let the caller's function compute a new list,
 * write it. The encryption key travels with the hosts, so Flush writes back whichever key the last
 * Reload left in memory.
 */
#include "rigkit/config/state_manager.h"

#include <set>

#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/encrypt.h"
#include "util/fatal.h"
#include "util/file_lock.h"
#include "util/file_system.h"

namespace rigkit::config {

namespace {

// The state file holds the registry key, so it stays owner-only.
constexpr mode_t kStateFileMode = 0600;

}  // namespace

const util::VersionedFile& StateFile() {
  // Built once, on the first call; later calls hand out the same definition.
  static const util::VersionedFile file =
      util::DefineVersionedFile({[] { return std::make_unique<StateFileV1>(); }});
  return file;
}

// Only records the binding; the file is not read until Reload.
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
  auto record = StateFile().LoadFromDisk(*fs_, statePath_);
  if (!record) return Fail(record.error());
  auto* file = util::RecordAs<StateFileV1>(*record);
  if (file == nullptr) util::Fatal("Unexpected state version loaded from disk");
  auto key = util::Base64Decode(file->Secure);
  if (!key) return Fail(key.error());

  // Hosts and key are built in locals and moved into the members after the last check, which is
  // what keeps a failed reload from changing the registry.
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
      // A remote host without an ssh block is accepted and gets no credentials; a block that is
      // present must name its host.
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
  // A file without a key gets a fresh one. It lives in memory until Flush stores it; a second
  // Reload before that would generate a different key.
  if (key->empty()) {
    auto k = util::GenerateEncryptionKey();
    if (!k) return Fail(k.error());
    *key = *k;
  }
  hosts_ = std::move(hosts);
  secureKey_ = std::move(*key);
  return Ok();
}

// Takes no lock itself; Transaction calls it with the lock held. An ssh block is written only for
// a host that has credentials, which keeps "no credentials" distinct across a reload.
Status StateManager::Flush() {
  StateFileV1 file;
  file.Secure = util::Base64Encode(secureKey_);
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
    if (auto* r = dynamic_cast<const system::RegisteredHost*>(h.get())) b.TarInstallState = r->RegisteredTarInstallState();
    file.Hosts.push_back(std::move(b));
  }
  if (auto st = StateFile().SaveToDisk(*fs_, statePath_, &user_, file, kStateFileMode); !st) {
    return Fail(Wrapf(st.error(), "failed to write state file {}", statePath_));
  }
  return Ok();
}

Status StateManager::Transaction(const Context& ctx, const TransactionFunc& fn) {
  // Without a state file the change is made in memory alone, with no lock and no key.
  if (!linkedToDisk_) {
    auto next = fn(hosts_);
    if (!next) return Fail(next.error());
    hosts_ = std::move(*next);
    return Ok();
  }
  // The lock excludes other processes; an in-memory file system has none.
  util::FileLock lock(util::LockPathFor(statePath_));
  // The lock object is declared outside this block so that it spans the reload, the call of fn and
  // the write.
  if (fs_->IsOperatingSystem()) {
    if (auto st = lock.AcquireWrite(ctx); !st) return Fail(Wrap(st.error(), "failed to lock state file"));
    // Every writer holds the lock, so a temporary file found now is one a
    // killed writer left; they would pile up otherwise. Tidying is no reason
    // to refuse the change.
    (void)util::RemoveStaleTemps(*fs_, statePath_);
  }
  // Another program may have changed the registry since start-up.
  if (auto st = Reload(); !st) return st;
  // fn sees the list just reloaded, not the one from start-up. If it fails, nothing is written.
  auto next = fn(hosts_);
  if (!next) return Fail(next.error());
  // Flush serialises hosts_, so the new list has to be in place before the call.
  hosts_ = std::move(*next);
  return Flush();
}

}  // namespace rigkit::config
