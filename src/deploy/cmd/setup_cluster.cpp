/*
 * Builds the setup-cluster command and takes it from flags to a reported result. PreRun checks the
 * options and fills in the password and port, then Run takes one of two paths: a cluster file is
 * read, decoded and handed to setupClusterYAML, while plain flags go to setupCluster, whose
 * outcome ReportSetupOutcome turns into messages and a status. Both closures share one options
 * object, so Run passes on what PreRun wrote. Package and registry operations are reached through
 * the SetupCommands interface, implemented here by a small adapter.
 */
#include "deploy/cmd/setup_cluster.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "deploy/cmd/setup_cluster_yaml.h"
#include "io/manager.h"
#include "rigkit-config/lowlevel/commands.h"
#include "util/file_system.h"
#include "util/pflag_cli11.h"

namespace rigkit::deploy::cmd {

namespace {

// Joins two command sets behind one interface: the package operations, shared with the other
// commands, and the registry operations, held by value. Packages and Removals return the same
// object under two types, and those references are good only while something still owns that
// object.
class ProgramSetupCommands final : public SetupCommands {
 public:
  explicit ProgramSetupCommands(std::shared_ptr<const lowlevel::Commands> packages) : packages_(std::move(packages)) {}

  const InstallCommands& Packages() const override { return *packages_; }
  const UninstallCommands& Removals() const override { return *packages_; }
  Result<system::HostPtr> RegisterHost(config::Env& env, const system::CheckedHost& checked) const override {
    return registry_.RegisterHost(env, checked);
  }
  Status UnregisterHosts(const Context& ctx, config::Env& env, const system::HostList& hosts) const override {
    return registry_.UnregisterHosts(ctx, env, hosts);
  }

 private:
  // Must not be null, since Packages and Removals dereference it.
  std::shared_ptr<const lowlevel::Commands> packages_;
  rigkit_config::lowlevel::Commands registry_;
};

// The text is a fmt format string whose single {} takes the documentation site, so a literal brace
// added to it must be doubled.
std::string longHelp() {
  return fmt::format(
      "Deploy a Dravin cluster on multiple machines\n"
      "\n"
      "dravin-deploy setup-cluster conveniently runs various dravin-rigkit-config, dravin-deploy and\n"
      "dravin-admin commands as a single command to produce a functional Dravin cluster that can be\n"
      "connected to and queried. To deploy a test \"cluster\" on the local machine, use\n"
      "'dravin-deploy cluster-in-a-box' instead.\n"
      "\n"
      "Example usages:\n"
      "\n"
      "    dravin-deploy setup-cluster \\\n"
      "      --master-host host1 \\\n"
      "      --aggregator-hosts host2 \\\n"
      "      --leaf-hosts host3,host4 \\\n"
      "      --identity-file ~/my_key.pem \\\n"
      "      --password secretpw\n"
      "\n"
      "This installs the latest released version of dravin-server on each host, deploys a master\n"
      "aggregator on host1, a child aggregator on host2, and leaf nodes on host3 and host4. The hosts\n"
      "must be reachable over SSH as the current user with the key ~/my_key.pem. A password for the\n"
      "Dravin root user is required.\n"
      "\n"
      "Other examples:\n"
      "\n"
      "High availability is enabled by default. To disable it:\n"
      "    dravin-deploy setup-cluster --master-host host1 --leaf-hosts host2,host3 \\\n"
      "      --password secretpw --high-availability=false\n"
      "\n"
      "Nodes use port 3306 unless another port is given:\n"
      "    dravin-deploy setup-cluster --master-host host1 --leaf-hosts host2,host3 \\\n"
      "      --password secretpw --dravin-port 3307\n"
      "\n"
      "Install another released version, or a package file:\n"
      "    dravin-deploy setup-cluster ... --version 6.7.0\n"
      "    dravin-deploy setup-cluster ... --file-path path/to/dravin-server.deb\n"
      "    dravin-deploy setup-cluster ... --file-path path/to/dravin-server.rpm\n"
      "\n"
      "An SSH user and port are written into the host descriptor:\n"
      "    dravin-deploy setup-cluster --master-host admin@host1:10022 \\\n"
      "      --leaf-hosts admin@host2:10022,admin@host3:10022 --password secretpw\n"
      "\n"
      "The --cluster-file flag takes the path of a YAML file describing the cluster. All of the\n"
      "configuration must then be in the file, and no other flag may be used with it. To learn how to\n"
      "write a cluster file, refer to our documentation: {}/platform-redir/cluster-file\n"
      "\n"
      "    dravin-deploy setup-cluster --cluster-file path/to/cluster-file.yml",
      ostrel::CurrentSettings().DocsSiteURL);
}

constexpr const char* kViewCluster = "To view your cluster, run 'dravin-admin list-nodes'";

}  // namespace

std::shared_ptr<const SetupCommands> NewSetupCommands(std::shared_ptr<const lowlevel::Commands> packages) {
  return std::make_shared<ProgramSetupCommands>(std::move(packages));
}

// Tells whether the options are free of anything that would compete with a cluster file. Other
// flags are judged by what their option object holds, so a port of 0 or an empty master host
// counts as not given. High availability is asked of the parser instead, because a bool cannot
// show whether its value is the default or was typed.
bool checkNoFlagSet(const SetupClusterOptions& o, const FlagPassed& isFlagPassed) {
  const std::string format = o.ForcePackageFormat.String();
  return o.MasterHost.empty() && o.AggHosts.empty() && o.LeafHosts.empty() && o.HostsFile.Path().empty() &&
         o.IdentityFile.Path().empty() && !o.Password.IsSet() && !o.Version.IsSet() && o.FilePath.Path().empty() &&
         format != "deb" && format != "rpm" && format != "tar" && o.DravinPort.Int() == 0 &&
         !isFlagPassed("high-availability");
}

Status CheckSetupClusterOptions(SetupClusterOptions& o, const FlagPassed& isFlagPassed, const EnvLookup& lookupEnv) {
  // Cluster file mode returns before the password and port steps, so RootPassword and Port stay as
  // they were and DRAVIN_PASSWORD is not looked up here.
  if (!o.ClusterFile.Path().empty()) {
    if (checkNoFlagSet(o, isFlagPassed)) return Ok();
    return Fail(Error("--cluster-file argument cannot be used along with any other argument"));
  }
  if (!o.HostsFile.Path().empty() && (!o.MasterHost.empty() || !o.AggHosts.empty() || !o.LeafHosts.empty())) {
    return Fail(Error(
        "--host-file flag may not be used with any of the flags --master-host, --aggregator-hosts, or --leaf-hosts"));
  }
  // Without a hosts file a master and at least one leaf are required, and aggregators may be left
  // out. With --master-host host1 alone this fails; adding --leaf-hosts host2 passes.
  if (o.HostsFile.Path().empty() && (o.MasterHost.empty() || o.LeafHosts.empty())) {
    return Fail(Error(
        "hosts are not sufficiently specified. Master, leaf, and aggregator hosts must be specified either (1) in a "
        "hosts file with the --hosts-file flag or (2) with --master-host, --aggregator-hosts (optional), and "
        "--leaf-hosts flags"));
  }
  if (o.Version.IsSet() && !o.FilePath.Path().empty()) {
    return Fail(Error("the --version and --file-path arguments cannot be used together"));
  }
  // The flag wins over the environment, which is asked only when the flag is not set. The second
  // IsSet test then covers both sources.
  if (!o.Password.IsSet()) {
    if (auto pw = lookupEnv("DRAVIN_PASSWORD")) (void)o.Password.Set(*pw);
  }
  if (!o.Password.IsSet()) {
    return Fail(Error("--password is required to setup default authentication for the Dravin root user"));
  }
  o.RootPassword = o.Password.Value();
  // A port of 0 means none was given and becomes 3306, while 3307 stays as it is. Port is copied
  // after this step, as an earlier copy would pass on the 0.
  if (o.DravinPort.Int() == 0) (void)o.DravinPort.Set("3306");
  o.Port = o.DravinPort.Int();
  return Ok();
}

// Picks the one error to return. No setup error means success, even for the exit status; a setup
// error alone is returned itself; when the undo failed too, the rollback error is returned and the
// setup error is printed first, since the caller receives only one of them.
Status ReportSetupOutcome(config::Env& env, const SetupOutcome& outcome) {
  auto& io = *env.Io;
  const bool human = io.GetFormat() == io::output::Format::Human;
  // The setup field holds an error, so an empty one means the cluster was set up.
  if (!outcome.setup) {
    if (human) return io.Writef("\n{}\n", kViewCluster);
    return Ok();
  }
  if (outcome.rollback) {
    if (human) {
      (void)io.Fail(outcome.setup->What());
      (void)io.Fail("Rollback failed");
    } else {
      // The entry prints only the rollback error; without this line the
      // cause of the failed setup would be lost in JSON runs.
      (void)io.WriteErrorLine(outcome.setup->What());
    }
    return Fail(*outcome.rollback);
  }
  // Reached only when setup failed and no undo reported an error.
  if (human) (void)io.Succeed("Rollback succeeded");
  return Fail(*outcome.setup);
}

std::unique_ptr<rigkit::cmd::Command> SetupCluster(std::shared_ptr<config::Env> env,
                                                   std::shared_ptr<const SetupCommands> lowlevel) {
  auto cmd = std::make_unique<rigkit::cmd::Command>("setup-cluster", "Deploy a Dravin cluster", longHelp());
  // Shared because the parser writes into these fields through the bindings below, and PreRun and
  // Run read them after this function has returned; the closures keep the object alive.
  auto o = std::make_shared<SetupClusterOptions>();
  CLI::App& app = cmd->App();
  util::AddPflag(app, "--hosts-file", o->HostsFile,
                 "A file specifying host addresses to deploy master aggregator, child aggregators, and leaves into. "
                 "Expected INI format with [master], [aggregators], and [leaves] sections.");
  app.add_option("--master-host", o->MasterHost, "SSH address of the host to deploy the master aggregator into.")
      ->type_name("string");
  // The delimiter splits host3,host4 into two entries, for this option and for the leaf hosts.
  app.add_option("--aggregator-hosts", o->AggHosts, "SSH addresses of the hosts to deploy child aggregators into.")
      ->delimiter(',')
      ->type_name("strings");
  app.add_option("--leaf-hosts", o->LeafHosts,
                 "SSH addresses  of the hosts to deploy leaves into. Must have at least 1.")
      ->delimiter(',')
      ->type_name("strings");
  // As a flag it can stand alone or take a value, as in --high-availability=false. default_str
  // sets only the text shown in the help and leaves the bound value alone.
  app.add_flag("--high-availability", o->HighAvailability,
               "Whether or not to deploy the cluster in high availability mode.")
      ->default_str("true");
  util::AddPflag(app, "-i,--identity-file", o->IdentityFile, "The identity file to SSH to each host.");
  util::AddPflag(app, "--dravin-port", o->DravinPort, "The port each Dravin node will run on.");
  util::AddPflag(app, "--password", o->Password, "Password for the Dravin root user on each node.");
  util::AddPflag(app, "--file-path", o->FilePath, "The dravin-server package to install");
  util::AddPflag(app, "--version", o->Version, "The version of dravin-server to install")->default_str("");
  util::AddPflag(app, "--force-package-format", o->ForcePackageFormat,
                 "Specify 'deb' or 'rpm' package format. Required if you have both package managers installed.");
  // Tied to the file system in env, the same one Run reads the file from.
  util::AddPflag(app, "--cluster-file", o->ClusterFile.SetFs(*env->Fs), "Path to the cluster definition file");

  // PreRun is stored in cmd and runs later, so the parser it points to must live as long as cmd
  // does.
  CLI::App* appPtr = &app;
  cmd->PreRun = [env, o, appPtr]() -> Status {
    // Names arrive without dashes, so high-availability is counted as --high-availability. A count
    // above zero means the flag was passed, whatever its value.
    auto passed = [appPtr](const std::string& name) { return appPtr->count("--" + name) > 0; };
    // This call also fills in RootPassword, so it has to come before the hiding step; a password
    // taken from DRAVIN_PASSWORD is not in the options until then.
    if (auto st = CheckSetupClusterOptions(*o, passed); !st) return st;
    // Registered before any command line is logged.
    if (o->Password.IsSet() && !o->RootPassword.empty()) env->Io->Hide({o->RootPassword});
    return Ok();
  };
  cmd->Run = [env, lowlevel, o]() -> Status {
    // A read or decoding error ends the run here, before setupClusterYAML is called.
    if (!o->ClusterFile.Path().empty()) {
      auto data = env->Fs->ReadFile(o->ClusterFile.Path());
      if (!data) return Fail(data.error());
      auto config = DecodeClusterFile(*env->Io, *data);
      if (!config) return Fail(config.error());
      return setupClusterYAML(*env, *lowlevel, std::move(*config));
    }
    // The flag path yields an outcome with up to two errors, which has to be reduced to one
    // status; the file path above already returns a status.
    return ReportSetupOutcome(*env, setupCluster(*env, *lowlevel, *o));
  };
  return cmd;
}

}  // namespace rigkit::deploy::cmd
