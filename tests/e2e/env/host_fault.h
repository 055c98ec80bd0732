// A run of a program over loopback hosts of which one fails part-way,
// shared by the fault tests that run in seconds and the one that waits for
// an established SSH master to give up on a host that stopped answering.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "e2e/env/lab.h"
#include "rigkit/config/state_manager.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/stream.h"
#include "util/file_system.h"
#include "util/user_info.h"

namespace rigkit::e2e::env {

// The session directories a run left in its runtime directory.
inline std::vector<std::string> SessionDirs(const std::string& runtimeDir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(runtimeDir)) {
    if (e.path().filename().string().starts_with("dravin-rigkit")) out.push_back(e.path());
  }
  return out;
}


// A run of `unregister-host --all -y` over four hosts, one of which fails
// while the run goes on: its sshd stopped in the middle of its listing, or
// its whole sshd frozen before the run so that it takes connections and
// answers nothing (the new master to it gives up). The listing only warns
// before the hosts go, so the run names that host, finishes the others'
// work and unregisters every host, and leaves no ssh behind.
class HostFaultE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = Lab::Create(4);
    ASSERT_TRUE(lab) << lab.error().What();
    lab_ = std::move(*lab);
    system::HostList hosts;
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(lab_->SetDravinctlUser(i, lab_->Users().login));
      hosts.push_back(lab_->Host(i, lab_->Users().login.name));
    }
    char tmpl[] = "/tmp/rigkit_hostfault_e2eXXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/run");
    std::filesystem::create_directories(root_ + "/tmp");
    std::ofstream(root_ + "/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
    std::ofstream(StatePath()) << "";
    config::StateManager sm;
    sm.LinkToDisk(std::make_shared<util::OsFileSystem>(), StatePath(), util::GetCurrentUserInfo());
    ASSERT_TRUE(sm.Reload());
    ASSERT_TRUE(sm.Transaction(Context::Background(), [&](const system::HostList&) -> Result<system::HostList> { return hosts; }));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string StatePath() const { return root_ + "/rigkit-state.hcl"; }
  std::string ReadState() const {
    std::stringstream text;
    text << std::ifstream(StatePath()).rdbuf();
    return text.str();
  }

  util::commander::CmdPtr Start() {
    auto cmd = util::commander::LocalCommander()(
        Context::Background(), std::string(RIGKIT_BINARY_DIR) + "/src/dravin-rigkit-config",
        {"unregister-host", "--all", "--yes", "--config", root_ + "/rigkit.hcl", "--state-file", StatePath(),
         "--runtime-dir", root_ + "/run", "-v"});
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", root_}, {"XDG_CONFIG_HOME", root_ + "/config"}, {"XDG_DATA_HOME", root_ + "/data"},
             {"XDG_CACHE_HOME", root_ + "/cache"}, {"TMPDIR", root_ + "/tmp"}}) {
      cmd->SetEnv(k, v);
    }
    cmd->SetStdout(out_);
    cmd->SetStderr(err_);
    return cmd;
  }

  // True once `host`'s listing of its nodes has begun.
  bool WaitUntilListing(const std::string& host) {
    for (int i = 0; i < 600; ++i) {
      if (auto calls = lab_->World().Calls()) {
        for (const auto& c : *calls) {
          if (c.host == host && c.subcommand == "list-nodes") return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // What must hold after the run with one failed host.
  void ExpectHostNamedAndRunDone(int code, const std::string& host) {
    EXPECT_EQ(code, 0) << out_->Contents() << err_->Contents();
    EXPECT_NE(err_->Contents().find("Unable to list nodes on host " + host + ", error occurred: "), std::string::npos)
        << err_->Contents();
    EXPECT_EQ(ProcessesMentioning(root_ + "/run"), std::vector<std::string>{});
    EXPECT_EQ(SessionDirs(root_ + "/run"), std::vector<std::string>{});
    EXPECT_EQ(ReadState().find("host {"), std::string::npos) << ReadState();
    std::printf("%s failed: exit %d\n", host.c_str(), code);
  }

  std::unique_ptr<Lab> lab_;
  std::string root_;
  std::shared_ptr<util::commander::BufferWriter> out_ = std::make_shared<util::commander::BufferWriter>();
  std::shared_ptr<util::commander::BufferWriter> err_ = std::make_shared<util::commander::BufferWriter>();
};

}  // namespace rigkit::e2e::env
