/*
 * Builds a set of loopback SSH hosts that share one simulator world, and supplies the host
 * objects, registry files and process listings that tests need to run programs against them.
 * Creation sets up the SSH layer, the sudo users and the world, then adds each host to the world
 * and to the SSH layer under the same name; the first failed result ends it and is returned. A
 * host and its configuration file sit at the same zero-based index, so callers address "host1" as
 * 0.
 */
#include "e2e/env/lab.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "rigkit/config/state_manager.h"
#include "support/process_table.h"
#include "util/file_system.h"
#include "util/user_info.h"
#include "world.h"

namespace rigkit::e2e::env {

Result<std::unique_ptr<Lab>> Lab::Create(int n, int maxSessions, const std::vector<testing::PackageView>& views) {
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<Lab> lab(new Lab());
  auto ssh = testing::SshLab::Create();
  if (!ssh) return Fail(Wrap(ssh.error(), "loopback sshd hosts (need root and sshd)"));
  lab->ssh_ = std::move(*ssh);
  auto users = testing::EnsureSudoUsers();
  if (!users) return Fail(Wrap(users.error(), "sudo test users (need root, sudo and useradd)"));
  lab->users_ = *users;
  auto world = testing::DravinctlWorld::Create();
  if (!world) return Fail(Wrap(world.error(), "the dravinctl simulator's world"));
  lab->world_.emplace(std::move(*world));
  for (int i = 1; i <= n; ++i) {
    std::string name = fmt::format("host{}", i);
    if (auto st = lab->world_->AddHost(name); !st) return Fail(st.error());
    std::optional<testing::PackageView> view;
    // Hosts past the end of `views` get no view: with n = 3 and one view, host1 takes views[0]
    // while host2 and host3 keep an empty optional.
    if (static_cast<size_t>(i) <= views.size()) view = views[static_cast<size_t>(i) - 1];
    auto h = lab->ssh_->AddHost(
        {.name = name, .set_env = lab->world_->SetEnvFor(name), .max_sessions = maxSessions, .package_view = view});
    if (!h) return Fail(h.error());
    lab->hosts_.push_back(*h);
    if (view) {
      // Under sudo the environment is gone; the simulator then finds
      // which host it plays in the view.
      const std::string marker = (*h)->ViewDir() + "/opt/dravinctl-sim.host";
      std::ofstream(marker) << lab->world_->ConfigLine(name) << "\n";
      ::chmod(marker.c_str(), 0644);
    }
    // Sudo resets the environment; the simulator then finds its world
    // through the configuration file, which every test user may read.
    std::string cfg = fmt::format("{}/{}-dravinctl.hcl", lab->world_->Dir(), name);
    std::ofstream(cfg) << lab->world_->ConfigLine(name) << "\n";
    ::chmod(cfg.c_str(), 0644);
    // Pushed once per host, in step with hosts_, because Host() reads both vectors with the same
    // index.
    lab->configFiles_.push_back(cfg);
  }
  lab->ssh_->PrependBinDirToPath();
  return lab;
}

system::HostPtr Lab::Host(size_t i, const std::string& user, const std::string& dravinctlPath) const {
  // at() throws on an index outside the lab instead of reading past the vector.
  const testing::SshHost* h = hosts_.at(i);
  return system::NewRemoteHost(h->Name(), dravinctlPath.empty() ? testing::DravinctlSimPath() : dravinctlPath,
                               configFiles_.at(i), "", "",
                               system::Credentials{.Port = h->Port(),
                                                   .Username = user,
                                                   .Host = h->Address(),
                                                   .IdentityFile = ssh_->IdentityFile()});
}

Status Lab::SetDravinctlUser(size_t i, const testing::SudoUser& user) {
  const std::string name = hosts_.at(i)->Name();
  return world_->Update([&](testing::sim::World& w) -> Status {
    auto& env = w.hosts[name].env;
    env.user = user.name;
    env.uid = user.uid;
    env.gid = user.gid;
    return Ok();
  });
}

Status WriteRegistry(const std::string& path, const system::HostList& hosts) {
  // Truncating first drops any registry already at `path`, and gives Reload a file to read. The
  // transaction then ignores the list it is handed and returns `hosts`, so nothing is merged.
  std::ofstream(path) << "";
  config::StateManager sm;
  sm.LinkToDisk(std::make_shared<util::OsFileSystem>(), path, util::GetCurrentUserInfo());
  if (auto st = sm.Reload(); !st) return st;
  return sm.Transaction(Context::Background(), [&](const system::HostList&) -> Result<system::HostList> { return hosts; });
}

std::vector<std::string> ProcessesMentioning(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& p : testing::ProcessLines()) {
    // The pid comes first so that a caller can recover it with atoi, which stops at the colon.
    if (p.cmdline.find(text) != std::string::npos) out.push_back(p.pid + ": " + p.cmdline);
  }
  return out;
}

}  // namespace rigkit::e2e::env
