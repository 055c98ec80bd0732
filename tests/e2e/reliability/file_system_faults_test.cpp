// The host registry when its state file cannot be written: a full file
// system, a read-only one, a directory that lost its write bit; and when
// another program holds the file's lock. dravin-rigkit-config is run as an
// operator runs it; the file systems are small tmpfs mounts in a mount
// namespace of this test's own.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/program_home.h"
#include "support/subprocess.h"
#include "support/sudo_users.h"
#include "support/text_match.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/stream.h"
#include "util/file_lock.h"

namespace rigkit::e2e {
namespace {

namespace fs = std::filesystem;
using testing::Has;
using testing::ProcessResult;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A home of its own for the program, with the state file at `StateDir()`.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rigkit_fsfaultXXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    for (const char* d : {"/run", "/tmp", "/config", "/data", "/cache", "/state"}) {
      ::mkdir((root_ + d).c_str(), 0700);
    }
    env_ = testing::ProgramHomeEnv(root_);
    // The suite refuses to run as root unless its configuration says so.
    WriteText(root_ + "/config/dravin-rigkit/rigkit.hcl",
              "version = 1\n\nuser = \"root\"\nstate = \"" + StatePath() + "\"\n");
  }
  void TearDown() override {
    if (mounted_) ::umount2(StateDir().c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string StateDir() const { return root_ + "/state"; }
  std::string StatePath() const { return StateDir() + "/rigkit-state.hcl"; }

  // Puts the state directory on a tmpfs of `kib` KiB, seen by this test and
  // the programs it starts only.
  void MountSmallFileSystem(int kib) {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare(CLONE_NEWNS): " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const std::string opts = "size=" + std::to_string(kib) + "k,mode=0700";
    ASSERT_EQ(::mount("tmpfs", StateDir().c_str(), "tmpfs", 0, opts.c_str()), 0) << std::strerror(errno);
    mounted_ = true;
  }

  ProcessResult Program(const std::vector<std::string>& args, const std::string& runAs = {}) const {
    const std::string program = std::string(RIGKIT_BINARY_DIR) + "/src/dravin-rigkit-config";
    if (runAs.empty()) return testing::RunProcess(program, args, {.env = env_});
    std::vector<std::string> all{"--reuid", runAs, "--regid", runAs, "--clear-groups", program};
    all.insert(all.end(), args.begin(), args.end());
    return testing::RunProcess("/usr/bin/setpriv", all, {.env = env_});
  }

  // A state file with the local host "mgmt" registered.
  std::string RegisterLocalHost() {
    // A configured state file must exist; an empty registry is written first.
    WriteText(StatePath(), "version = 1\n");
    auto r = Program({"register-host", "--yes", "--localhost", "--cluster-hostname", "mgmt"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return ReadText(StatePath());
  }

  std::string root_;
  std::map<std::string, std::string> env_;
  bool mounted_ = false;
};

TEST_F(Registry, FullFileSystemFailsNamingTheFileAndKeepsTheOldOne) {
  MountSmallFileSystem(64);
  const std::string before = RegisterLocalHost();
  ASSERT_TRUE(Has(before, "hostname  = \"mgmt\"")) << before;
  {
    std::ofstream fill(StateDir() + "/fill");
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size()) && fill.flush()) {
    }
  }
  auto r = Program({"unregister-host", "-y", "--host", "mgmt"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "failed to write state file " + StatePath() + ": ")) << r.err;
  EXPECT_TRUE(Has(r.err, "No space left on device")) << r.err;
  EXPECT_EQ(ReadText(StatePath()), before);
  for (const auto& e : fs::directory_iterator(StateDir())) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name == "rigkit-state.hcl" || name == "rigkit-state.hcl.lock" || name == "fill")
        << "left behind: " << name;
  }
  // Room again: the same command goes through.
  fs::remove(StateDir() + "/fill");
  r = Program({"unregister-host", "-y", "--host", "mgmt"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(Has(ReadText(StatePath()), "mgmt"));
}

TEST_F(Registry, ReadOnlyFileSystemFailsNamingTheFileAndKeepsTheOldOne) {
  MountSmallFileSystem(256);
  const std::string before = RegisterLocalHost();
  ASSERT_EQ(::mount(nullptr, StateDir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  auto r = Program({"unregister-host", "-y", "--host", "mgmt"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, StatePath())) << r.err;
  EXPECT_TRUE(Has(r.err, "Read-only file system")) << r.err;
  EXPECT_EQ(ReadText(StatePath()), before);
  auto list = Program({"list-hosts", "-q"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "mgmt\n");
}

// Root ignores a directory's write bit, so the program runs as the
// harness's unprivileged user here.
TEST_F(Registry, DirectoryWithoutWriteBitFailsForAnOrdinaryUser) {
  auto users = testing::EnsureSudoUsers();
  ASSERT_TRUE(users) << users.error().What();
  const std::string uid = std::to_string(users->login.uid);
  WriteText(root_ + "/config/dravin-rigkit/rigkit.hcl", "version = 1\n\nstate = \"" + StatePath() + "\"\n");
  WriteText(StatePath(), "version = 1\n");
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    ASSERT_EQ(::chown(e.path().c_str(), users->login.uid, users->login.gid), 0);
  }
  auto r = Program({"register-host", "--yes", "--localhost", "--cluster-hostname", "mgmt"}, uid);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string before = ReadText(StatePath());

  ASSERT_EQ(::chmod(StateDir().c_str(), 0500), 0);
  r = Program({"unregister-host", "-y", "--host", "mgmt"}, uid);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "failed to write state file " + StatePath() + ": ")) << r.err;
  EXPECT_TRUE(Has(r.err, "ermission denied")) << r.err;
  EXPECT_EQ(ReadText(StatePath()), before);
  ::chmod(StateDir().c_str(), 0700);
}

// Another program holding the state file's lock: the registry waits for
// it, then goes on with what that program wrote.
TEST_F(Registry, WaitsForTheLockAnotherProgramHolds) {
  RegisterLocalHost();
  util::FileLock lock(util::LockPathFor(StatePath()));
  ASSERT_TRUE(lock.AcquireWrite(Context::Background()));
  auto run = std::async(std::launch::async, [this] { return Program({"unregister-host", "-y", "--host", "mgmt"}); });
  EXPECT_EQ(run.wait_for(std::chrono::seconds(2)), std::future_status::timeout) << "did not wait for the lock";
  // What the holder writes meanwhile is what the waiting program reads.
  WriteText(StatePath(), ReadText(StatePath()) + "\nhost {\n  hostname  = \"other\"\n  localhost = false\n}\n");
  lock.Release();
  auto r = run.get();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string after = ReadText(StatePath());
  EXPECT_FALSE(Has(after, "\"mgmt\"")) << after;
  EXPECT_TRUE(Has(after, "\"other\"")) << after;
}

// Another program holds the state file's lock and keeps it: an interrupt
// ends the waiting command as an interrupt, and it changes nothing.
TEST_F(Registry, AnInterruptEndsTheWaitForTheLock) {
  RegisterLocalHost();
  const std::string before = ReadText(StatePath());
  util::FileLock lock(util::LockPathFor(StatePath()));
  ASSERT_TRUE(lock.AcquireWrite(Context::Background()));
  auto cmd = util::commander::LocalCommander()(
      Context::Background(), std::string(RIGKIT_BINARY_DIR) + "/src/dravin-rigkit-config",
      {"unregister-host", "-y", "--host", "mgmt"});
  for (const auto& [k, v] : env_) cmd->SetEnv(k, v);
  auto out = std::make_shared<util::commander::BufferWriter>();
  auto err = std::make_shared<util::commander::BufferWriter>();
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  auto pid = cmd->Start();
  ASSERT_TRUE(pid) << pid.error().What();
  // Time to reach the wait; an interrupt before it ends the run just the same.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGINT), 0);
  auto result = std::async(std::launch::async, [&] { return cmd->Wait(); });
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    lock.Release();
    (void)result.get();
    FAIL() << "the interrupt did not end the wait for the lock\n" << err->Contents();
  }
  auto r = result.get();
  EXPECT_EQ(r.code, 1) << out->Contents() << err->Contents();
  EXPECT_TRUE(Has(err->Contents(), "context canceled")) << err->Contents();
  lock.Release();
  EXPECT_EQ(ReadText(StatePath()), before);
}

}  // namespace
}  // namespace rigkit::e2e
