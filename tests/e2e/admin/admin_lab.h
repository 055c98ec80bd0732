// dravin-admin end to end: loopback sshd hosts whose dravinctl is the
// simulator, registered through the built dravin-rigkit-config, and a
// sandbox home in which the built dravin-admin runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dir_snapshot.h"
#include "support/dravinctl_world.h"
#include "support/ssh_hosts.h"
#include "support/subprocess.h"
#include "support/sudo_users.h"
#include "util/error.h"

namespace rigkit::e2e::admin {

// A node of a cluster spec: on host `host` (0-based), with a role and for
// leaves an availability group.
struct NodeSpec {
  size_t host = 0;
  std::string role;
  int64_t port = 3306;
  int64_t group = 0;
  std::string processState = "Running";
  std::string id;  // empty: a fresh one
};

class AdminLab;
// Takes every fault out of the world when the test that added them ends,
// whatever its outcome: a held-back answer must not reach the next test.
struct FaultsClearedAtEnd {
  AdminLab& lab;
  ~FaultsClearedAtEnd();
};

// Runs `program` with `args` in `env`, and sends it `signal` once `ready`
// holds, `settle` later; then waits for it to end. A run for which `ready`
// never holds within a minute is killed and gives code -1, with `never` and
// the program's output in `err`.
testing::ProcessResult SignalWhen(const std::string& program, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env, const std::function<bool()>& ready,
                                  int signal, std::chrono::milliseconds settle, const std::string& never);

class AdminLab {
 public:
  // `n` hosts "host1".."hostN" (simulator names), registered in that order
  // under their loopback addresses; with `view`, each host's sshd runs in a
  // view of its own (support/ssh_hosts.h), so files copied to a host land in
  // that host alone.
  [[nodiscard]] static Result<std::unique_ptr<AdminLab>> Create(
      int n, const std::optional<testing::PackageView>& view = std::nullopt);
  // The same with options for some hosts (by index; the name is set here).
  [[nodiscard]] static Result<std::unique_ptr<AdminLab>> CreateWithHostOptions(
      int n, std::map<size_t, testing::SshHostOptions> opts);
  ~AdminLab();

  testing::DravinctlWorld& World() { return *world_; }
  testing::SshHost& Ssh(size_t i) { return *hosts_.at(i); }
  const testing::SudoUsers& Users() const { return users_; }
  // The registered hostname of host i.
  std::string Hostname(size_t i) const { return hosts_.at(i)->Address(); }
  std::string SimHost(size_t i) const { return hosts_.at(i)->Name(); }
  const std::string& Home() const { return home_; }
  std::string CacheFile() const { return home_ + "/data/dravin-rigkit/rigkit-cache.hcl"; }
  // What the programs run with (HOME, XDG directories, PATH with the ssh
  // wrappers).
  std::map<std::string, std::string> Env() const;

  // Replaces the world's nodes and cluster with `nodes` (membership from
  // their roles; the master knows each by its registered hostname) and
  // forgets calls, faults and the node cache. Returns the IDs in order.
  [[nodiscard]] Result<std::vector<std::string>> Reset(const std::vector<NodeSpec>& nodes);

  testing::ProcessResult Admin(const std::vector<std::string>& args, const std::string& input = "") const;
  // Runs dravin-admin with `args` and sends it `signal` once a simulator call
  // of `subcommand` on host i has begun and not yet ended (a fault holds its
  // answer back), then waits for the program to end. A run that never makes
  // the call is killed and gives code -1.
  testing::ProcessResult InterruptDuring(const std::vector<std::string>& args, size_t i,
                                         const std::string& subcommand, int signal) const;
  testing::ProcessResult Config(const std::vector<std::string>& args) const;
  // Runs a shell command on host i over SSH, as the hosts' login user, and
  // gives its output (an error carries the output when it fails).
  [[nodiscard]] Result<std::string> RunOn(size_t i, const std::string& command) const;
  // The lab's scp, set up to reach every host by its simulator name.
  std::string ScpPath() const { return ssh_->ScpPath(); }
  // The client key the hosts were registered with.
  std::string IdentityFile() const { return ssh_->IdentityFile(); }
  // The state file that holds the registered hosts.
  std::string StateFile() const { return home_ + "/data/dravin-rigkit/rigkit-state.hcl"; }

  // Starts again the sshd of every host a test took down.
  [[nodiscard]] Status StartStoppedHosts();
  // Puts the lab back as it was made, for the next test of a suite that
  // shares it: no process the last test left running (the programs it ran,
  // what they started, the sessions on the hosts), every host up, and the
  // sandbox home (the registry), the world and the hosts' directories as
  // they were. Fails naming a process that does not end.
  [[nodiscard]] Status Renew();

  // The simulator's calls since the last Reset, as "host: subcommand args".
  std::vector<std::string> Calls() const;
  // Those of one subcommand.
  std::vector<std::string> CallsOf(const std::string& subcommand) const;
  std::vector<testing::SimCall> RawCalls() const;
  // Each node's process state by ID.
  std::map<std::string, std::string> States() const;

 private:
  AdminLab() = default;
  [[nodiscard]] Status StopLeftProcesses();
  std::unique_ptr<testing::SshLab> ssh_;
  std::optional<testing::DravinctlWorld> world_;
  testing::SudoUsers users_;
  std::vector<testing::SshHost*> hosts_;
  std::string home_;
  int64_t callsBefore_ = 0;
  std::vector<testing::DirSnapshot> made_;
  int64_t callsWhenMade_ = 0;
};

// A suite of tests over one lab of three hosts, the standard cluster put
// back before every test and every host up.
class AdminSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  AdminLab& Lab() { return *lab_; }
  // The calls of one subcommand since the last Reset.
  std::vector<std::string> CallsOf(const std::string& subcommand) const;
  size_t CountState(const std::string& state) const;

  static inline AdminLab* lab_ = nullptr;
  static inline std::string setupError_;
  std::vector<std::string> ids_;
};

// The standard cluster: host 1 a master and a child aggregator, hosts 2
// and 3 two leaves each, one of each availability group per host.
std::vector<NodeSpec> StandardCluster();

std::string AdminPath();

// What /proc/<pid>/<name> holds, as far as it can be read; empty for a
// process that is gone, however far it got.
std::string ReadProcFile(int pid, const char* name);

}  // namespace rigkit::e2e::admin
