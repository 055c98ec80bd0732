// The versioned files survive the writer being killed at any instant: a
// child rewrites a state file of a thousand hosts through the suite's own
// file code, alternating between two contents, and is sent SIGKILL at
// random instants spread over whole writes, flushes included. Every read
// afterwards finds one of the two contents whole, with its mode and owner.
//
// RIGKIT_CRASH_TRIALS sets the number of kills (a few by default).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "rigkit/config/state_manager.h"
#include "support/sudo_users.h"
#include "util/file_system.h"
#include "util/user_info.h"

namespace rigkit::e2e {
namespace {

namespace fs = std::filesystem;
using config::StateFile;
using config::StateFileV1;

constexpr mode_t kMode = 0600;

int Trials() {
  const char* v = std::getenv("RIGKIT_CRASH_TRIALS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 25;
}

StateFileV1 Hosts(const std::string& prefix) {
  StateFileV1 st;
  st.Secure = prefix + "c2VjdXJl";
  for (int i = 0; i < 1000; ++i) {
    config::HostV1 h;
    h.Hostname = fmt::format("{}-{:04}.example.internal", prefix, i);
    h.SSH = config::SSHCredentials{"dravin", fmt::format("10.{}.{}.{}", i / 256 % 256, i % 256, prefix.size()), 22,
                                   "/home/dravin/.ssh/id_ed25519"};
    st.Hosts.push_back(std::move(h));
  }
  return st;
}

std::string ReadAll(const std::string& path) {
  util::OsFileSystem osfs;
  auto b = osfs.ReadFile(path);
  return b ? *b : std::string("<unreadable: ") + b.error().What() + ">";
}

TEST(CrashConsistency, StateFileIsOneWholeContentAfterAnyKill) {
  auto users = testing::EnsureSudoUsers();
  ASSERT_TRUE(users) << "the crash test hands the file to an unprivileged test user: " << users.error().What();
  const util::UserInfo owner{users->login.uid, users->login.gid};

  char tmpl[] = "/tmp/rigkit_crashXXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/rigkit-state.hcl";
  const StateFileV1 a = Hosts("alpha");
  const StateFileV1 b = Hosts("beta");
  const std::string textA = *StateFile().Marshal(a);
  const std::string textB = *StateFile().Marshal(b);
  ASSERT_GT(textA.size(), 100000u);

  util::OsFileSystem osfs;
  ASSERT_TRUE(StateFile().SaveToDisk(osfs, path, &owner, a, kMode));

  // The length of one write, so that the kills spread over whole writes.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(StateFile().SaveToDisk(osfs, path, &owner, i % 2 ? a : b, kMode));
  const auto period = (std::chrono::steady_clock::now() - t0) / 10;

  std::mt19937_64 rng(std::random_device{}());
  const int trials = Trials();
  int bad = 0;
  int sawA = 0;
  int sawB = 0;
  for (int trial = 0; trial < trials; ++trial) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      util::OsFileSystem childFs;
      (void)::write(ready[1], "x", 1);
      for (unsigned i = 0;; ++i) (void)StateFile().SaveToDisk(childFs, path, &owner, i % 2 ? a : b, kMode);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    std::uniform_int_distribution<int64_t> delay(0, 2 * std::chrono::duration_cast<std::chrono::microseconds>(period).count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const std::string got = ReadAll(path);
    auto record = StateFile().LoadFromDisk(osfs, path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    const bool whole = got == textA || got == textB;
    if (!whole || !record || (info.st_mode & 07777) != kMode || info.st_uid != owner.UID || info.st_gid != owner.GID) {
      ++bad;
      ADD_FAILURE() << "trial " << trial << ": " << (whole ? "" : "neither content; ")
                    << (record ? "" : "does not read: " + record.error().What() + "; ") << "mode "
                    << (info.st_mode & 07777) << " owner " << info.st_uid << ":" << info.st_gid;
    }
    sawA += got == textA ? 1 : 0;
    sawB += got == textB ? 1 : 0;
  }

  // A kill mid-write leaves at most its temporary file beside the state
  // file, a hidden name made from it; reads never look at it, and the next
  // write succeeds beside it.
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name == "rigkit-state.hcl") continue;
    ++leftovers;
    EXPECT_EQ(name.rfind(".rigkit-state.hcl.", 0), 0u) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    struct stat info {};
    ASSERT_EQ(::stat(e.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << name << " is readable by others";
  }
  ASSERT_TRUE(StateFile().SaveToDisk(osfs, path, &owner, b, kMode));
  EXPECT_EQ(ReadAll(path), textB);

  std::printf("crash consistency: %d kills, %d bad reads, %d and %d reads of the two contents, "
              "%d temporary files left, one write every %lld us\n",
              trials, bad, sawA, sawB, leftovers,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(period).count()));
  EXPECT_EQ(bad, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rigkit::e2e
