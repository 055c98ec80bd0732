// Test-side scripting of the dravinctl simulator (tests/fakes/dravinctl).
//
// A DravinctlWorld is one simulated cluster in a directory. Tests add hosts
// and nodes, pick the API version, script faults and SQL answers, point a
// process at a host with EnvFor() (or ConfigLine() in a --config file), and
// read back the log of every call the simulator answered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace rigkit::testing {

namespace sim {
struct World;
}

// Path of the built simulator program.
std::string DravinctlSimPath();

struct SimNode {
  std::string dravinId;             // empty: a fresh ID
  std::string role = "Unknown";     // Master, Aggregator, Leaf or Unknown (not a member)
  int64_t port = 3306;
  std::string processState = "Running";
  std::string version;              // empty: the host's server version
  int64_t availabilityGroup = 0;    // leaves; 0 gives 1
  std::string bindAddress = "0.0.0.0";
  std::optional<std::string> password;  // plain; stored sealed under the host's key (made when missing)
  std::string memberHost;           // the name the cluster knows the host by; empty: the host's name
  std::map<std::string, std::string> config;
  bool autoRestart = true;
  bool omitAutoRestart = false;  // describe-node leaves autoRestartEnabled out
  // Lay the node out on the file system as create-node does: its
  // directories, configuration file, command and trace logs, numactl.cnf
  // and a plan in the plan cache (see the simulator's README).
  bool layOut = false;
};

// A scripted misbehaviour for matching calls (see the README).
struct SimFault {
  std::string host;        // empty: every host
  std::string subcommand;  // empty: every subcommand
  std::string match;       // empty, or a text one of the call's arguments contains
  int64_t times = -1;      // calls it applies to; -1: all
  int64_t delayMs = 0;
  std::string stderrText;
  int64_t exitCode = 0;
  bool badJson = false;
  std::optional<std::string> stdoutText;
};

// A scripted SQL answer, consulted before the simulator's own statements.
struct SimSqlAnswer {
  std::string host;       // empty: every host
  std::string statement;  // the exact text, or
  std::string pattern;    // an RE2 pattern matching the whole text
  std::vector<std::string> columns;
  std::vector<std::map<std::string, std::string>> rows;
  std::string error;      // non-empty: the statement fails with it
  int64_t times = -1;
  std::string dravinId;   // empty: every node
};

struct SimCall {
  int64_t seq = 0;
  std::string host;
  std::string subcommand;
  std::vector<std::string> args;  // every argument after the program name
  int64_t uid = -1;               // the user the simulator ran as
  // When the call began and ended, in microseconds since the epoch; the
  // end is 0 while the call runs.
  int64_t startUs = 0;
  int64_t endUs = 0;
};

// The subcommand of a call followed by the arguments after it, the options
// before it (configuration file, output format) left out.
std::string SubcommandLine(const SimCall& call);

struct SimRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class DravinctlWorld {
 public:
  // A new, empty world in a fresh temporary directory, removed again when
  // the value goes.
  static Result<DravinctlWorld> Create();
  // A world in `dir` (made when missing), left in place afterwards.
  static Result<DravinctlWorld> Open(std::string dir);

  DravinctlWorld(DravinctlWorld&& o) noexcept;
  DravinctlWorld& operator=(DravinctlWorld&&) = delete;
  DravinctlWorld(const DravinctlWorld&) = delete;
  DravinctlWorld& operator=(const DravinctlWorld&) = delete;
  ~DravinctlWorld();

  const std::string& Dir() const { return dir_; }

  // "NAME=value" entries that make the simulator play `host`.
  std::vector<std::string> EnvFor(const std::string& host) const;
  // The same as (name, value) pairs, for an sshd's `SetEnv` (SshHostOptions::set_env).
  std::vector<std::pair<std::string, std::string>> SetEnvFor(const std::string& host) const;
  // The line that names world and host in a --config file, for runs whose
  // environment is reset (sudo).
  std::string ConfigLine(const std::string& host) const;

  // A host; `addresses` are further names other hosts reach it by. Its
  // default install directory is InstallDir(host), made here.
  Status AddHost(const std::string& host, std::vector<std::string> addresses = {});
  // The directory inside the world where the host's new nodes go.
  std::string InstallDir(const std::string& host) const;
  // Makes `env` of the host name a node metadata file and its ".lock" that
  // exist as real files in the world directory; returns the file's path.
  Result<std::string> PlaceNodeMetadataFile(const std::string& host);
  Status SetApiVersion(int64_t version);
  Status SetHostApiVersion(const std::string& host, int64_t version);
  // Answer api-version in the older "V<n>" text form.
  Status SetApiVersionText(bool text);
  Status SetVersion(const std::string& version, const std::string& commitHash);
  Status SetHostVersion(const std::string& host, const std::string& version);
  // Reads of a started node that still find it not connectable.
  Status SetStartupPolls(int64_t polls);

  // Adds a node; a role other than Unknown also makes it a cluster member.
  Result<std::string> AddNode(const std::string& host, const SimNode& node);
  // The host's secure key bytes, made when the host has none.
  Result<std::string> SecureKey(const std::string& host);
  // `plain` sealed under the host's key, as --secure-password takes it.
  Result<std::string> SealFor(const std::string& host, const std::string& plain);
  // The plain root password stored for a node ("" when none is stored).
  Result<std::string> NodePassword(const std::string& host, const std::string& dravinId);
  Status AddDatabase(const std::string& name, int64_t partitions = 8);

  Status AddFault(const SimFault& fault);
  Status ClearFaults();
  Status AddSqlAnswer(const SimSqlAnswer& answer);

  // Every call answered so far, oldest first.
  Result<std::vector<SimCall>> Calls() const;

  // Direct access to the whole model (tests/fakes/dravinctl/world.h).
  Status Update(const std::function<Status(sim::World&)>& fn);
  Result<sim::World> Read() const;

  // Runs the simulator as `host` with the given arguments (after the
  // program name) and collects its output.
  Result<SimRun> Run(const std::string& host, const std::vector<std::string>& args) const;

 private:
  DravinctlWorld(std::string dir, bool owned) : dir_(std::move(dir)), owned_(owned) {}
  std::string dir_;
  bool owned_ = false;
};

}  // namespace rigkit::testing
