// The environment the upgrade-plan tests drive the plan driver in: hosts
// host1..hostN on loopback SSH, registered in a state file of their own,
// and the simulated cluster on them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/env/lab.h"
#include "fakes/dravinctl/world.h"
#include "util/commander/stream.h"

namespace rigkit::upgrade_steps::plans {

// The program that runs plans.
inline const std::string kDriver = std::string(RIGKIT_BINARY_DIR) + "/tests/upgrade-plan-driver";

struct Outcome {
  int code = -1;
  std::string out, err;
};

class Rig {
 public:
  // How the hosts reach dravinctl.
  enum class Hosts {
    // The simulator itself, as the registered dravinctl path.
    Simulator,
    // No dravinctl path: each host has a tar install directory of its own
    // (<root>/tar/hostN, the login user's) and the installed package's
    // dravinctl runs.
    Tar,
    // No dravinctl path: each host has a package view of its own with dpkg
    // alone; the passwordless-sudo user logs in and runs dravinctl, which
    // the installed package puts on the search path.
    Deb,
  };
  // Hosts host1..hostN registered in a state file of their own; the
  // cluster on them is the test's to make.
  static Result<std::unique_ptr<Rig>> Create(int hosts, int maxSessions = 10, Hosts kind = Hosts::Simulator);
  ~Rig();

  testing::DravinctlWorld& World() { return lab_->World(); }
  e2e::env::Lab& Lab() { return *lab_; }
  std::string StatePath() const { return root_ + "/rigkit-state.hcl"; }
  const std::string& Root() const { return root_; }
  // The programs' temporary directory (TMPDIR).
  std::string TmpDir() const { return root_ + "/tmp"; }

  // The driver's arguments for a named plan (empty: composed by `extra`).
  std::vector<std::string> Args(const std::string& plan, const std::vector<std::string>& extra) const;
  std::map<std::string, std::string> EnvVars() const;

  // Starts the driver; `onStarted` runs while it does (and may signal it).
  Outcome Run(const std::string& plan, const std::vector<std::string>& extra,
              const std::function<void(pid_t, const util::commander::BufferWriter& err)>& onStarted = {});
  // Runs one of the suite's programs (by its path) with `args` and the
  // rig's files; it reads `input` on standard input. `extraEnv` adds to
  // the rig's environment; `onStarted` runs while it does (and may signal
  // it).
  Outcome RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                     const std::map<std::string, std::string>& extraEnv = {},
                     const std::function<void(pid_t)>& onStarted = {});

  // A master on host1:3306, and leaves on host1:3307 and host2:3306 each
  // holding its partitions alone; every node has its durability set.
  void Cluster();
  // On three hosts: the master on host1:3306; child aggregators on
  // host1:3307, host2:3306 and host3:3306; the leaves of group 1 on
  // host2 and host3, ports 3310 and 3311; those of group 2 there too,
  // ports 3320 and 3321. Redundancy 2, database "db" of 8 partitions, the
  // attach rebalance delay at 120.
  void HighAvailabilityCluster();
  void AddColumnstoreDatabase(const std::string& name, int64_t partitions);
  testing::sim::World Read();
  // How many calls of `subcommand` the simulator logged.
  size_t CallsOf(const std::string& subcommand);

  std::string master_, leafA_, leafB_;
  std::vector<std::string> children_, group1_, group2_;

 private:
  Rig() = default;
  std::string Add(const std::string& host, const std::string& role, int64_t port, int64_t group);
  std::unique_ptr<e2e::env::Lab> lab_;
  std::string root_;
};

}  // namespace rigkit::upgrade_steps::plans
