// An interrupt during a run of a program over several loopback hosts ends
// the run cleanly: no ssh left running, no session directory left behind,
// and nothing changed on the strength of a listing it never finished.
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/env/host_fault.h"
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

size_t SocketCount(const std::string& dir) {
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
  ASSERT_TRUE(WriteRegistry(statePath, hosts));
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
    ready = !session.empty() && SocketCount(session) == 3 && listing;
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

int Trials() {
  const char* v = std::getenv("RIGKIT_INTERRUPT_TRIALS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 1;
}

// `unregister-host --all -y` over eight hosts whose listings are slow, hit
// by SIGINT, SIGTERM or SIGKILL at a random instant of the run. Afterwards
// no ssh of the run is left (after SIGTERM and SIGKILL too: the masters die
// with their parent) and the state file is the old one or the new one
// whole. Only an interrupt (SIGINT) is the program's to clean up after; the
// other two may leave the session directory behind. RIGKIT_INTERRUPT_TRIALS
// sets the trials per signal.
TEST(InterruptE2E, SignalsAtRandomInstantsLeaveNoSshAndAWholeStateFile) {
  constexpr int kHosts = 8;
  auto lab = Lab::Create(kHosts);
  ASSERT_TRUE(lab) << lab.error().What();
  system::HostList hosts;
  for (size_t i = 0; i < kHosts; ++i) {
    ASSERT_TRUE((*lab)->SetDravinctlUser(i, (*lab)->Users().login));
    hosts.push_back((*lab)->Host(i, (*lab)->Users().login.name));
  }
  ASSERT_TRUE((*lab)->World().AddFault({.subcommand = "list-nodes", .delayMs = 300}));

  char tmpl[] = "/tmp/rigkit_interrupt_e2eXXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string runtimeDir = root + "/run", statePath = root + "/rigkit-state.hcl";
  fs::create_directories(runtimeDir);
  fs::create_directories(root + "/tmp");
  std::ofstream(root + "/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
  auto writeState = [&] {
    EXPECT_TRUE(WriteRegistry(statePath, hosts));
    std::stringstream text;
    text << std::ifstream(statePath).rdbuf();
    return text.str();
  };

  auto start = [&] {
    auto cmd = util::commander::LocalCommander()(
        Context::Background(), std::string(RIGKIT_BINARY_DIR) + "/src/dravin-rigkit-config",
        {"unregister-host", "--all", "--yes", "--config", root + "/rigkit.hcl", "--state-file", statePath,
         "--runtime-dir", runtimeDir});
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", root}, {"XDG_CONFIG_HOME", root + "/config"}, {"XDG_DATA_HOME", root + "/data"},
             {"XDG_CACHE_HOME", root + "/cache"}, {"TMPDIR", root + "/tmp"}}) {
      cmd->SetEnv(k, v);
    }
    return cmd;
  };

  // One whole run, for its length: the signals fall anywhere in it.
  (void)writeState();
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto cmd = start();
    ASSERT_TRUE(cmd->Start());
    auto result = cmd->Wait();
    ASSERT_EQ(result.code, 0);
  }
  const int runMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());

  struct Tally {
    int trials = 0, updated = 0, unchanged = 0, leftovers = 0;
    std::map<int, int> codes;
  };
  std::map<int, Tally> tallies;
  std::mt19937 rng(std::random_device{}());
  for (int trial = 0; trial < 3 * Trials(); ++trial) {
    const int sig = std::array{SIGINT, SIGTERM, SIGKILL}[trial % 3];
    const std::string before = writeState();
    auto cmd = start();
    auto out = std::make_shared<util::commander::BufferWriter>();
    auto err = std::make_shared<util::commander::BufferWriter>();
    cmd->SetStdout(out);
    cmd->SetStderr(err);
    const auto started = std::chrono::steady_clock::now();
    auto pid = cmd->Start();
    ASSERT_TRUE(pid) << pid.error().What();
    const int delayMs = std::uniform_int_distribution<int>(0, runMs + runMs / 8)(rng);
    if (sig == SIGINT) {
      // An interrupt is the program's to handle once it has set its handler
      // up, just after making its session directory; before that SIGINT ends
      // it as it ends any program (and a sanitizer build may take a second
      // to get there on a busy machine).
      for (int i = 0; i < 4000 && SessionDirs(runtimeDir).empty(); ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_until(started + std::chrono::milliseconds(delayMs));
    ::kill(static_cast<pid_t>(*pid), sig);
    auto result = cmd->Wait();

    Tally& t = tallies[sig];
    ++t.trials;
    ++t.codes[result.code];
    // A master may take a moment to notice its parent is gone.
    std::vector<std::string> left;
    for (int i = 0; i < 100; ++i) {
      left = ProcessesMentioning(runtimeDir);
      if (left.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "signal " << sig << ", trial " << trial;
    const auto sessions = SessionDirs(runtimeDir);
    if (sig == SIGINT) {
      EXPECT_EQ(sessions, std::vector<std::string>{}) << err->Contents();
    }
    t.leftovers += static_cast<int>(sessions.size());
    for (const auto& d : sessions) fs::remove_all(d);

    std::stringstream after;
    after << std::ifstream(statePath).rdbuf();
    config::StateManager sm;
    sm.LinkToDisk(std::make_shared<util::OsFileSystem>(), statePath, util::GetCurrentUserInfo());
    ASSERT_TRUE(sm.Reload()) << after.str();
    if (after.str() == before) {
      ++t.unchanged;
    } else {
      EXPECT_TRUE(sm.Read().empty()) << "neither the old nor the new registry:\n" << after.str();
      ++t.updated;
    }
    if (sig == SIGINT && after.str() == before) {
      EXPECT_EQ(result.code, 1) << err->Contents();
    }
  }
  for (const auto& [sig, t] : tallies) {
    std::string codes;
    for (const auto& [code, n] : t.codes) codes += fmt::format(" {}x{}", n, code);
    std::printf("one whole run %d ms; signal %d: %d trials, %d state files unchanged, %d fully updated, %d session directories left, "
                "exit codes%s\n",
                runMs, sig, t.trials, t.unchanged, t.updated, t.leftovers, codes.c_str());
  }
  fs::remove_all(root);
}


TEST_F(HostFaultE2E, SshdStoppedMidCommandIsNamedAndTheOthersFinish) {
  ASSERT_TRUE(lab_->World().AddFault({.host = "host2", .subcommand = "list-nodes", .delayMs = 5000}));
  auto cmd = Start();
  auto pid = cmd->Start();
  ASSERT_TRUE(pid) << pid.error().What();
  ASSERT_TRUE(WaitUntilListing("host2")) << err_->Contents();
  ASSERT_TRUE(lab_->SshHosts()[1]->Stop());
  ExpectHostNamedAndRunDone(cmd->Wait().code, "host2");
}

TEST_F(HostFaultE2E, FrozenHostIsNamedAndTheOthersFinish) {
  ASSERT_TRUE(lab_->SshHosts()[2]->Freeze());
  auto cmd = Start();
  ASSERT_TRUE(cmd->Start());
  ExpectHostNamedAndRunDone(cmd->Wait().code, "host3");
  ASSERT_TRUE(lab_->SshHosts()[2]->Stop());
}

}  // namespace
}  // namespace rigkit::e2e::env

namespace rigkit::e2e::env {
namespace {

// A host whose `dravinctl env` hangs (on its node-metadata lock, say), asked
// as every connect asks it, and the run ended while that question runs: by
// an interrupt to its process group, or killed outright. Nothing of the run
// stays on the host afterwards: not the `dravinctl env`, not the shells
// around it.
TEST(InterruptE2E, AHungQuestionOfTheConnectEndsWithTheRun) {
  struct Case {
    std::string name;
    int signal;
    bool toGroup;
  };
  const Case cases[] = {
      {"interrupt to the group", SIGINT, true},
      {"killed", SIGKILL, false},
  };
  auto lab = Lab::Create(1);
  ASSERT_TRUE(lab) << lab.error().What();
  ASSERT_TRUE((*lab)->SetDravinctlUser(0, (*lab)->Users().login));
  ASSERT_TRUE((*lab)->World().AddFault({.host = "host1", .subcommand = "env", .delayMs = 600000}));
  // What the question's processes on the host, and only they, name.
  const std::string marker = (*lab)->World().Dir() + "/host1-dravinctl.hcl";
  struct Leftovers {
    std::string marker;
    ~Leftovers() {
      for (const auto& line : ProcessesMentioning(marker)) ::kill(std::atoi(line.c_str()), SIGKILL);
    }
  } leftovers{marker};

  char tmpl[] = "/tmp/rigkit_interrupt_e2eXXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  struct RemoveRoot {
    std::string root;
    ~RemoveRoot() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } removeRoot{root};
  const std::string runtimeDir = root + "/run", statePath = root + "/rigkit-state.hcl";
  fs::create_directories(runtimeDir);
  fs::create_directories(root + "/tmp");
  std::ofstream(root + "/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
  ASSERT_TRUE(WriteRegistry(statePath, {(*lab)->Host(0, (*lab)->Users().login.name)}));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto callsBefore = (*lab)->World().Calls();
    ASSERT_TRUE(callsBefore);
    auto cmd = util::commander::LocalCommander()(
        Context::Background(), std::string(RIGKIT_BINARY_DIR) + "/src/dravin-rigkit-config",
        {"unregister-host", "--all", "--yes", "--config", root + "/rigkit.hcl", "--state-file", statePath,
         "--runtime-dir", runtimeDir});
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", root}, {"XDG_CONFIG_HOME", root + "/config"}, {"XDG_DATA_HOME", root + "/data"},
             {"XDG_CACHE_HOME", root + "/cache"}, {"TMPDIR", root + "/tmp"}}) {
      cmd->SetEnv(k, v);
    }
    cmd->SetProcessGroup();
    auto err = std::make_shared<util::commander::BufferWriter>();
    cmd->SetStdout(std::make_shared<util::commander::BufferWriter>());
    cmd->SetStderr(err);
    auto pid = cmd->Start();
    ASSERT_TRUE(pid) << pid.error().What();
    // Wait (bounded) until the host is answering the question.
    bool asked = false;
    for (int i = 0; i < 1200 && !asked; ++i) {
      if (auto calls = (*lab)->World().Calls()) {
        for (size_t k = callsBefore->size(); k < calls->size(); ++k) {
          asked = asked || ((*calls)[k].subcommand == "env" && (*calls)[k].endUs == 0);
        }
      }
      if (!asked) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(ProcessesMentioning(marker).empty());
    ::kill(c.toGroup ? -static_cast<pid_t>(*pid) : static_cast<pid_t>(*pid), c.signal);
    (void)cmd->Wait();
    ASSERT_TRUE(asked) << err->Contents();
    // The host ends what the run left on it shortly after the run; wait
    // (bounded) for that before looking.
    for (int i = 0; i < 400 && !ProcessesMentioning(marker).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ProcessesMentioning(marker), std::vector<std::string>{}) << err->Contents();
    for (const auto& line : ProcessesMentioning(marker)) ::kill(std::atoi(line.c_str()), SIGKILL);
  }
}

}  // namespace
}  // namespace rigkit::e2e::env
