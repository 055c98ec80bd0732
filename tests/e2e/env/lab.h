// Loopback SSH hosts whose dravinctl is the simulator, for end-to-end tests
// of the connection manager, the snapshot and the programs over SSH.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rigkit/system/host.h"
#include "support/dravinctl_world.h"
#include "support/ssh_hosts.h"
#include "support/sudo_users.h"
#include "util/error.h"

namespace rigkit::e2e::env {

class Lab {
 public:
  // A world with `n` hosts "host1".."hostN", each with its own sshd
  // allowing `maxSessions` sessions per connection; host i (from 1) runs
  // in `views[i-1]`, its own view of the package tools, where given.
  [[nodiscard]] static Result<std::unique_ptr<Lab>> Create(int n, int maxSessions = 10,
                                                           const std::vector<testing::PackageView>& views = {});

  testing::SshLab& Ssh() { return *ssh_; }
  testing::DravinctlWorld& World() { return *world_; }
  const testing::SudoUsers& Users() const { return users_; }
  const std::vector<testing::SshHost*>& SshHosts() const { return hosts_; }

  // The registered host of SSH host `i`, logging in as `user`, with the
  // simulator as its dravinctl (or `dravinctlPath` when given).
  system::HostPtr Host(size_t i, const std::string& user, const std::string& dravinctlPath = "") const;

  // Makes `user` the account `dravinctl env` reports on host `i`.
  [[nodiscard]] Status SetDravinctlUser(size_t i, const testing::SudoUser& user);

 private:
  Lab() = default;
  std::unique_ptr<testing::SshLab> ssh_;
  std::optional<testing::DravinctlWorld> world_;
  testing::SudoUsers users_;
  std::vector<testing::SshHost*> hosts_;
  std::vector<std::string> configFiles_;
};

// Writes a registry holding exactly `hosts` to the state file at `path`
// (made empty first).
[[nodiscard]] Status WriteRegistry(const std::string& path, const system::HostList& hosts);

// The command lines of running processes that mention `text`.
std::vector<std::string> ProcessesMentioning(const std::string& text);

}  // namespace rigkit::e2e::env
