// dravin-deploy setup-cluster and cluster-in-a-box: a whole cluster from
// flags or a hosts file, or on the local machine, each step undone again
// when a later one fails.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deploy/cmd/packages.h"
#include "dravinctl/client/client.h"
#include "deploy/cmd/rollback.h"
#include "deploy/cmd/setup_hosts.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "rigkit/ostrel/ostrel.h"
#include "rigkit/system/pkg/pkg.h"
#include "util/channel.h"
#include "util/parallel.h"
#include "util/pflag.h"

namespace rigkit::deploy::cmd {

// What setting up a cluster needs: the package operations and the host
// registry's changes.
class SetupCommands : public HostRegistrar {
 public:
  virtual const InstallCommands& Packages() const = 0;
  virtual const UninstallCommands& Removals() const = 0;
};

// The program's own set, over deploy/lowlevel and the host registry.
std::shared_ptr<const SetupCommands> NewSetupCommands(std::shared_ptr<const lowlevel::Commands> packages);

struct SetupClusterOptions {
  std::string MasterHost;
  std::vector<std::string> AggHosts;
  std::vector<std::string> LeafHosts;
  util::PflagAbsPath HostsFile;
  util::PflagPort DravinPort;
  bool HighAvailability = true;
  util::PflagAbsPath IdentityFile;
  util::PflagRequiredString Password;
  ostrel::ReleaseSpec Version;
  util::PflagAbsPath FilePath;
  system::pkg::PackageFormatFlag ForcePackageFormat;
  util::PflagFilePath ClusterFile;

  // Filled in by the pre-run step.
  std::string RootPassword;
  int Port = 0;
};

// Whether a flag of that name was given on the command line, whatever its
// value.
using FlagPassed = std::function<bool(const std::string& name)>;

// Nothing but --cluster-file was given.
bool checkNoFlagSet(const SetupClusterOptions& o, const FlagPassed& isFlagPassed);

// The pre-run rules in their order; fills in the root password and the port.
[[nodiscard]] Status CheckSetupClusterOptions(SetupClusterOptions& o, const FlagPassed& isFlagPassed,
                                              const EnvLookup& lookupEnv = LookupProcessEnv);

// The setup error and the rollback error; both empty on success.
struct SetupOutcome {
  std::optional<Error> setup;
  std::optional<Error> rollback;
};

SetupOutcome setupCluster(config::Env& env, const SetupCommands& lowlevel, const SetupClusterOptions& o);

// Role to the registered hosts that take it, in registry order.
struct SetupRoleMap {
  system::HostPtr Master;
  system::HostList Aggregators;
  system::HostList Leaves;
};

std::string getMultiHostCommitMessage(const std::string& version, const SetupClusterOptions& o,
                                      const SetupRoleMap& roles);

// The reporting both setups share: the success text, or the rollback lines
// and the error the command ends with.
[[nodiscard]] Status ReportSetupOutcome(config::Env& env, const SetupOutcome& outcome);

// The dravinctl client of a registered host over the connection it has now
// (after registration raised its privilege); `wrapPaths` prefixes a failure
// to find dravinctl.
[[nodiscard]] Result<dravinctl::client::Client> setupClient(const Context& ctx, config::Env& env,
                                                            const system::HostPtr& host, const char* wrapPaths);

// Whether an installed package is the one of the file: a tar package is
// listed by its install path, its name being the directory's.
bool samePackage(const system::PackageInfo& p, const system::pkg::Metadata& meta);

// The package a setup installs: its path on the management host and what
// it says of itself.
struct SetupPackage {
  std::string path;
  system::pkg::Metadata meta;
};

// The package file given, else the release (`version`, or the latest)
// downloaded once the plan made for its version is confirmed; the format is
// the forced one, else the one detected on `detectOn`. `cleanup` receives the
// removal of a downloaded file, which the caller runs on every way out.
[[nodiscard]] Result<SetupPackage> ChooseSetupPackage(config::Env& env, const InstallCommands& packages,
                                                      const ostrel::ReleaseSpec& version, const std::string& filePath,
                                                      const system::pkg::TypePtr& forced,
                                                      const system::HostList& detectOn,
                                                      const std::function<std::string(const std::string&)>& plan,
                                                      std::function<void()>& cleanup);

// Runs node-creation units with the environment's parallelism; each unit
// sends its failure on `errors`. The first failure stops units that have not
// started (running ones finish); the last failure taken in is returned.
[[nodiscard]] Status runCreateUnits(config::Env& env, std::vector<util::ParallelWorkUnit> units,
                                    const util::Channel<Error>& errors);

// Runs the function it refers to, if any, when it goes out of scope.
struct RunOnReturn {
  std::function<void()>& fn;
  ~RunOnReturn() {
    if (fn) fn();
  }
};

std::unique_ptr<rigkit::cmd::Command> SetupCluster(std::shared_ptr<config::Env> env,
                                                   std::shared_ptr<const SetupCommands> lowlevel);

struct ClusterInABoxOptions {
  ostrel::ReleaseSpec Version;
  util::PflagAbsPath FilePath;
  system::pkg::PackageFormatFlag ForcePackageFormat;
};

std::unique_ptr<rigkit::cmd::Command> ClusterInABox(std::shared_ptr<config::Env> env,
                                                    std::shared_ptr<const SetupCommands> lowlevel);

std::string getLocalHostCommitMessage(const std::string& version);

}  // namespace rigkit::deploy::cmd
