// A management host of the test's own and SSH hosts with tar install
// directories of their own, registered as tar hosts, whose packages carry
// the simulator; for the install and uninstall tests that need hosts set up
// otherwise than the package tests' lab (hardened sshd, many cycles).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/deploy/setup_lab.h"
#include "e2e/env/lab.h"
#include "support/dravinctl_world.h"
#include "support/ssh_hosts.h"
#include "support/sudo_users.h"

namespace rigkit::e2e::deploy {

class TarHostsLab : public ManagementHostTest {
 protected:
  TarHostsLab() : ManagementHostTest("rigkit_deploy_tar_hosts") {}

  void TearDown() override {
    hosts_.clear();
    ssh_.reset();
    world_.reset();
    ManagementHostTest::TearDown();
  }

  // n hosts "host1".."hostN", host i (from 0) with `opts[i]` where given.
  void StartHosts(int n, const std::map<size_t, testing::SshHostOptions>& opts = {}) {
    auto ssh = testing::SshLab::Create();
    ASSERT_TRUE(ssh) << ssh.error().What();
    ssh_ = std::move(*ssh);
    auto users = testing::EnsureSudoUsers();
    ASSERT_TRUE(users) << users.error().What();
    users_ = *users;
    auto world = testing::DravinctlWorld::Create();
    ASSERT_TRUE(world) << world.error().What();
    world_.emplace(std::move(*world));
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      const std::string name = "host" + std::to_string(i + 1);
      ASSERT_TRUE(world_->AddHost(name));
      testing::SshHostOptions o;
      if (auto it = opts.find(i); it != opts.end()) o = it->second;
      o.name = name;
      o.set_env = world_->SetEnvFor(name);
      auto h = ssh_->AddHost(o);
      ASSERT_TRUE(h) << h.error().What();
      hosts_.push_back(*h);
    }
    extraEnv_["PATH"] = ssh_->BinDir() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  }

  // Host i registered as a tar host with a tar install directory of its
  // own, owned by the login user.
  system::HostPtr TarHost(size_t i) {
    const testing::SshHost* h = hosts_.at(i);
    const std::string dir = TarDir(i);
    fs::create_directories(dir);
    const struct passwd* pw = ::getpwnam(users_.login.name.c_str());
    EXPECT_NE(pw, nullptr);
    if (pw != nullptr) {
      EXPECT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    fs::permissions(root_ + "/tar", fs::perms(0755));
    return system::NewRemoteHost(h->Name(), "", "", dir, "",
                                 system::Credentials{.Port = h->Port(),
                                                     .Username = users_.login.name,
                                                     .Host = h->Address(),
                                                     .IdentityFile = ssh_->IdentityFile()});
  }

  std::string TarDir(size_t i) const { return root_ + "/tar/" + hosts_.at(i)->Name(); }

  void RegisterTarHosts() {
    system::HostList hosts;
    for (size_t i = 0; i < hosts_.size(); ++i) hosts.push_back(TarHost(i));
    auto st = env::WriteRegistry(StatePath(), hosts);
    ASSERT_TRUE(st) << st.error().What();
  }

  std::string TarPackage(const std::string& version) {
    return SimTarPackage(root_ + "/pkgs", version, *world_, "host1");
  }

  // dravin-deploy with `args`, ended (and the test told so by its exit
  // status, 124 or 137) should it outlast any bound its own contexts set.
  testing::ProcessResult RunBounded(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"--kill-after=10", "600", Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProcess("/usr/bin/timeout", argv, {.env = Env(), .dir = root_ + "/work"});
  }

  std::unique_ptr<testing::SshLab> ssh_;
  std::optional<testing::DravinctlWorld> world_;
  testing::SudoUsers users_;
  std::vector<testing::SshHost*> hosts_;
};

// Cycles of `uninstall --version 7.0.14` and `install` of 7.0.14 on host1
// and host2 of three tar hosts, which also hold 7.0.15, each followed by
// `list-versions --json`: every command ends, and succeeds or fails with its
// cause named on standard error; every listing has every host. The first
// cycle's failure stops the test, named with its cycle.
// `run` runs dravin-deploy, `package` makes the tar package of a version.
inline void RunUninstallInstallCycles(int cycles,
                                      const std::function<testing::ProcessResult(const std::vector<std::string>&)>& run,
                                      const std::function<std::string(const std::string&)>& package) {
  const std::string pkg14 = package("7.0.14");
  const std::string pkg15 = package("7.0.15");
  for (const std::string& pkg : {pkg15, pkg14}) {
    auto r = run({"install", "--host", "host1,host2", "--file-path", pkg, "--yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  auto ended = [](const testing::ProcessResult& r) {
    // 124 and 137: the bound of the test ended it.
    return r.code != 124 && r.code != 137 && (r.code == 0 || !r.err.empty());
  };
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    auto r = run({"uninstall", "--version", "7.0.14", "--host", "host1,host2", "--yes"});
    ASSERT_TRUE(ended(r)) << r.code << "\n" << r.out << r.err;
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    r = run({"install", "--host", "host1,host2", "--file-path", pkg14, "--yes"});
    ASSERT_TRUE(ended(r)) << r.code << "\n" << r.out << r.err;
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    r = run({"list-versions", "--json"});
    ASSERT_TRUE(ended(r)) << r.code << "\n" << r.out << r.err;
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    std::map<std::string, std::set<std::string>> versions;
    for (const auto& v : j["versions"]) versions[v["host"].get<std::string>()].insert(v["version"].get<std::string>());
    EXPECT_EQ(versions["host1"], (std::set<std::string>{"7.0.14", "7.0.15"})) << r.out;
    EXPECT_EQ(versions["host2"], (std::set<std::string>{"7.0.14", "7.0.15"})) << r.out;
  }
}

}  // namespace rigkit::e2e::deploy
