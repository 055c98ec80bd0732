// The host registry bound to the state file rigkit-state.hcl.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rigkit/config/state_store.h"
#include "util/error.h"
#include "util/hcl/hcl.h"
#include "util/user_info.h"
#include "util/versioned_file.h"

namespace rigkit::util {
class FileSystem;
}

namespace rigkit::config {

struct SSHCredentials {
  std::string User;
  std::string Host;
  int Port = 0;
  std::string PrivateKey;

  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    c.Attr("user", r.User);
    c.Attr("host", r.Host);
    c.Attr("port", r.Port);
    c.Attr("privateKey", r.PrivateKey);
  }
};

struct HostV1 {
  std::string Hostname;
  bool Localhost = false;
  std::optional<SSHCredentials> SSH;
  std::string DravinctlPath;
  std::string DravinctlConfigPath;
  std::string TarInstallDir;
  std::string TarInstallState;

  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    using util::hcl::Omit;
    c.Attr("hostname", r.Hostname);
    c.Attr("localhost", r.Localhost);
    c.Block("ssh", r.SSH);
    c.Attr("dravinctlPath", r.DravinctlPath, Omit::kIfEmpty);
    c.Attr("dravinctlConfigPath", r.DravinctlConfigPath, Omit::kIfEmpty);
    c.Attr("tarInstallDir", r.TarInstallDir, Omit::kIfEmpty);
    c.Attr("tarInstallState", r.TarInstallState, Omit::kIfEmpty);
  }
};

struct StateFileV1 : util::HclRecord<StateFileV1> {
  std::vector<HostV1> Hosts;
  std::string Secure;

  int VersionNumber() const override { return 1; }
  // The first version: nothing to migrate from.
  Status MigrateFrom(const util::Version&) override { return Ok(); }

  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    c.Blocks("host", r.Hosts);
    c.Attr("secure", r.Secure);
  }
};

// The definition of rigkit-state.hcl.
const util::VersionedFile& StateFile();

class StateManager final : public StateStore {
 public:
  StateManager() = default;

  // Binds the registry to a state file, handed to `owner` when written.
  void LinkToDisk(std::shared_ptr<util::FileSystem> fs, std::string path, util::UserInfo owner);
  bool LinkedToDisk() const { return linkedToDisk_; }

  // Replaces the registry by the file's contents; on failure it stays as it was.
  [[nodiscard]] Status Reload();
  // Writes the registry to the file, readable by its owner only.
  [[nodiscard]] Status Flush();

  const system::HostList& Read() const override { return hosts_; }
  // Under a lock on "<state file>.lock", re-reads the file, applies `fn` and
  // writes the result, so that two programs changing the registry at once
  // do not lose each other's change. The wait for the lock ends with `ctx`.
  [[nodiscard]] Status Transaction(const Context& ctx, const TransactionFunc& fn) override;

 private:
  bool linkedToDisk_ = false;
  std::shared_ptr<util::FileSystem> fs_;
  std::string statePath_;
  util::UserInfo user_;
  system::HostList hosts_;
  std::string secureKey_;  // raw bytes
};

}  // namespace rigkit::config
