// An interrupt during a run of a program over several loopback hosts ends
// the run cleanly: no ssh left running, no session directory left behind,
// and nothing changed on the strength of a listing it never finished.
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/env/lab.h"
#include "rigkit/config/state_manager.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/stream.h"
#include "util/file_system.h"
#include "util/user_info.h"

namespace rigkit::e2e::env {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> SessionDirs(const std::string& runtimeDir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(runtimeDir)) {
    if (e.path().filename().string().starts_with("dravin-rigkit")) out.push_back(e.path());
  }
  return out;
}

size_t Sockets(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.path().extension() == ".socket";
  return n;
}

TEST(InterruptE2E, SigintWhileMastersAreUpLeavesNoSshAndNoSessionDirectory) {
  auto lab = Lab::Create(3);
  ASSERT_TRUE(lab) << lab.error().What();
  system::HostList hosts;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE((*lab)->SetDravinctlUser(i, (*lab)->Users().login));
    hosts.push_back((*lab)->Host(i, (*lab)->Users().login.name));
  }
  // The third host's listing holds the run open with every master up.
  ASSERT_TRUE((*lab)->World().AddFault({.host = "host3", .subcommand = "list-nodes", .delayMs = 20000}));

  char tmpl[] = "/tmp/rigkit_interrupt_e2eXXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string runtimeDir = root + "/run", statePath = root + "/rigkit-state.hcl";
  fs::create_directories(runtimeDir);
  fs::create_directories(root + "/tmp");
  std::ofstream(root + "/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
  {
    std::ofstream(statePath) << "";
    config::StateManager sm;
    sm.LinkToDisk(std::make_shared<util::OsFileSystem>(), statePath, util::GetCurrentUserInfo());
    ASSERT_TRUE(sm.Reload());
    ASSERT_TRUE(sm.Transaction([&](const system::HostList&) -> Result<system::HostList> { return hosts; }));
  }
  std::stringstream before;
  before << std::ifstream(statePath).rdbuf();

  auto cmd = util::commander::LocalCommander()(
      Context::Background(), std::string(RIGKIT_BINARY_DIR) + "/src/dravin-rigkit-config",
      {"unregister-host", "--all", "--yes", "--config", root + "/rigkit.hcl", "--state-file", statePath,
       "--runtime-dir", runtimeDir, "-v"});
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"HOME", root}, {"XDG_CONFIG_HOME", root + "/config"}, {"XDG_DATA_HOME", root + "/data"},
           {"XDG_CACHE_HOME", root + "/cache"}, {"TMPDIR", root + "/tmp"}}) {
    cmd->SetEnv(k, v);
  }
  auto out = std::make_shared<util::commander::BufferWriter>();
  auto err = std::make_shared<util::commander::BufferWriter>();
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  auto pid = cmd->Start();
  ASSERT_TRUE(pid) << pid.error().What();

  // Wait (bounded) until all three masters are up and the slow listing runs.
  std::string session;
  bool ready = false;
  for (int i = 0; i < 600 && !ready; ++i) {
    auto dirs = SessionDirs(runtimeDir);
    if (dirs.size() == 1) session = dirs[0];
    bool listing = false;
    if (auto calls = (*lab)->World().Calls()) {
      for (const auto& c : *calls) listing = listing || (c.host == "host3" && c.subcommand == "list-nodes");
    }
    ready = !session.empty() && Sockets(session) == 3 && listing;
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  if (!ready) {
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    (void)cmd->Wait();
    FAIL() << "the run never had three masters up and host3 listing\n" << err->Contents();
  }
  ASSERT_FALSE(ProcessesMentioning(session).empty()) << "no ssh master runs for the session";

  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGINT), 0);
  auto result = cmd->Wait();
  EXPECT_EQ(result.code, 1) << out->Contents() << err->Contents();
  EXPECT_NE(err->Contents().find("context canceled"), std::string::npos) << err->Contents();

  EXPECT_EQ(ProcessesMentioning(session), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(session));
  EXPECT_EQ(SessionDirs(runtimeDir), std::vector<std::string>{});
  // The interrupted run unregistered nothing.
  std::stringstream after;
  after << std::ifstream(statePath).rdbuf();
  EXPECT_EQ(after.str(), before.str());
  fs::remove_all(root);
}

}  // namespace
}  // namespace rigkit::e2e::env
