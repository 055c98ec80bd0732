/*
 * Builds the register-host command and the rules behind it. PreRun checks the flags and rewrites
 * them into one normal form, from which Run builds the host. Run then looks for a duplicate, asks
 * for confirmation, connects, and only after that lets the registrar write the registry. The flag
 * options live in one shared object that the parser fills, PreRun changes and Run reads, so the
 * steps depend on that order.
 */
#include "rigkit-config/cmd/register_host.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "io/manager.h"
#include "rigkit-config/cmd/flags.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/outputv1/host_records.h"
#include "rigkit/outputv1/records.h"
#include "rigkit/system/registration.h"
#include "util/dry_run.h"

namespace rigkit::rigkit_config::cmd {

namespace {

constexpr const char* kExampleHost = "host1.example.com";

std::string bareHostnameExample() { return fmt::format("{} rather than {}:3306.", kExampleHost, kExampleHost); }

std::string longHelp() {
  return fmt::format(
      "Registers a host in the cluster.\n"
      "\n"
      "This command will write the host name and SSH details to the state file\n"
      "maintained by dravin-rigkit.\n"
      "\n"
      "The --host flag provides SSH connection details for this host.\n"
      "The value follows standard SSH format [username@]hostname[:port].\n"
      "The hostname portion of this value will be used as the cluster-addressable\n"
      "hostname if '--cluster-hostname' is not also specified.\n"
      "\n"
      "The --cluster-hostname provides the ability to override the cluster hostname\n"
      "for the host they are registering. Tools will use this value when configuring\n"
      "intra-node communication.  Only specify the cluster hostname without other metadata\n"
      "such as username or port, i.e., {} rather than\n"
      "{}:3306.\n"
      "\n"
      "The --identity-file flag provides an optional SSH private key to be used to\n"
      "connect to the host.",
      kExampleHost, kExampleHost);
}

// Port 0 and an empty user name count as not given: host1:3306 and user@host1 have metadata, host1
// alone has none.
bool hasMetadata(const system::SSHAddressFlag& f) { return f.Port() != 0 || !f.Username().empty(); }

}  // namespace

// Reduces the accepted flag combinations to two fields the later steps rely on: ClusterHostname
// names the host in the registry, and Host says how to reach it over SSH. For example, --host
// admin@host1:2222 alone leaves Host as given and sets ClusterHostname to host1. Adding
// --cluster-hostname node1 keeps node1 as the registered name instead.
Status CheckRegisterHostOptions(RegisterHostOptions& o, const std::function<void()>& deprecationNote) {
  if (o.SSHAddress.IsSet()) {
    if (o.ClusterHostname.IsSet()) {
      return Fail(Errorf("--ssh flag is deprecated in favor of --host. Use --host instead"));
    }
    // The callback may be empty, and the note goes out even when the next check refuses the
    // command.
    if (deprecationNote) deprecationNote();
    if (o.Localhost) return Fail(Errorf("--ssh flag cannot be used with --localhost"));
    (void)o.ClusterHostname.Set(o.Host.IsSet() ? o.Host.SSHHost() : o.SSHAddress.SSHHost());
    // Host is overwritten only after the cluster hostname was taken from it. With --ssh admin@gw1
    // --host node1 the host is registered as node1 and reached through admin@gw1; in the opposite
    // order the name node1 would be lost.
    o.Host = o.SSHAddress;
  } else {
    // With --localhost, --host supplies just the name, so a second name in --cluster-hostname
    // would be ambiguous and is refused.
    if (o.Host.IsSet() && o.Localhost) {
      if (o.ClusterHostname.IsSet()) {
        return Fail(Errorf("flags --cluster-hostname, --host, and --localhost cannot be used together simultaneously"));
      }
      // No SSH connection details are kept for a local host, so a user or port here would be
      // dropped; it is refused instead.
      if (hasMetadata(o.Host)) {
        return Fail(Errorf("--host must be a bare hostname when localhost is also specified, i.e., {} rather than "
                           "user@{}:3306",
                           kExampleHost, kExampleHost));
      }
      o.ClusterHostname = o.Host;
    } else if (!o.Host.IsSet()) {
      // From here on --host is absent, so the host must be local, its name must come from
      // --cluster-hostname, and an SSH key has no use.
      if (!o.Localhost) return Fail(Errorf("--host or --localhost must be specified"));
      if (!o.ClusterHostname.IsSet()) return Fail(Errorf("--localhost must be used with --cluster-hostname"));
      if (!o.IdentityFile.empty()) return Fail(Errorf("the --identity-file flag cannot be used with --localhost"));
    } else if (!o.ClusterHostname.IsSet()) {
      (void)o.ClusterHostname.Set(o.Host.SSHHost());
    }
    // Runs after the defaults are filled in. A name derived from --host carries only its host
    // part, so what can fail here is a --cluster-hostname the user typed.
    if (hasMetadata(o.ClusterHostname)) {
      return Fail(Errorf("--cluster-hostname must be a bare hostname, i.e., {} rather than user@{}:3306", kExampleHost,
                         kExampleHost));
    }
  }
  // A state file path without its install directory is refused, while a directory without a state
  // path is accepted.
  if (!o.TarInstallState.empty() && o.TarInstallDir.empty()) {
    return Fail(Errorf("the --tar-install-dir flag is required when using --tar-install-state"));
  }

  // Names that could be read as an option or break a quoted word are
  // refused before anything is scanned, asked or connected.
  if (auto s = system::CheckPlainName("hostname", o.ClusterHostname.SSHHost()); !s) return s;
  // A local host is built without the SSH address, so only the cluster hostname above needs the
  // check there.
  if (!o.Localhost) {
    if (auto s = system::CheckPlainName("SSH host", o.Host.SSHHost()); !s) return s;
    if (!o.Host.Username().empty()) {
      if (auto s = system::CheckPlainName("SSH user name", o.Host.Username()); !s) return s;
    }
  }
  return Ok();
}

// Relies on the rewritten options: the registered name is read from ClusterHostname in both
// branches, and it may still be unset if the flag rules have not run.
system::HostPtr NewHostFromOptions(const RegisterHostOptions& o) {
  if (o.Localhost) {
    return system::NewLocalHost(o.ClusterHostname.SSHHost(), o.DravinctlPath, o.DravinctlConfigPath, o.TarInstallDir,
                                o.TarInstallState);
  }
  // An omitted port or user name stays 0 or empty here, which the commit message reads as unset.
  system::Credentials c{
      .Port = o.Host.Port(), .Username = o.Host.Username(), .Host = o.Host.SSHHost(), .IdentityFile = o.IdentityFile};
  return system::NewRemoteHost(o.ClusterHostname.SSHHost(), o.DravinctlPath, o.DravinctlConfigPath, o.TarInstallDir,
                               o.TarInstallState, c);
}

// Lists the host name and the local flag in every case and adds a line for each other property
// that is set. A remote host with nothing but a name therefore shows two lines, and one with port
// 2222 shows a third.
std::string registerHostCommitMessage(const system::Host& host) {
  std::vector<util::outline::Item> items;
  items.emplace_back(fmt::format("Host: {}", host.Hostname()));
  items.emplace_back(fmt::format("Localhost: {}", host.IsLocal() ? "true" : "false"));
  if (auto c = host.GetCredentials()) {
    if (c->Port != 0) items.emplace_back(fmt::format("Port: {}", c->Port));
    if (!c->Username.empty()) items.emplace_back(fmt::format("Username: {}", c->Username));
    if (!c->IdentityFile.empty()) items.emplace_back(fmt::format("Identity File: {}", c->IdentityFile));
  }
  if (!host.DravinctlPath().empty()) items.emplace_back(fmt::format("Dravinctl Path: {}", host.DravinctlPath()));
  if (!host.DravinctlConfigPath().empty()) {
    items.emplace_back(fmt::format("Dravinctl Config Path: {}", host.DravinctlConfigPath()));
  }
  if (!host.TarInstallDir().empty()) items.emplace_back(fmt::format("Tar Install Dir: {}", host.TarInstallDir()));
  if (auto state = host.TarInstallState(); !state.empty()) {
    items.emplace_back(fmt::format("Tar Install State: {}", state));
  }
  return util::DryRunMessage("Rigkit is about to register the following host:", util::outline::Tree(items));
}

// The registry write is passed in as the registrar, so this command handles flags, prompts and
// output without touching the state file itself.
std::unique_ptr<rigkit::cmd::Command> RegisterHost(std::shared_ptr<config::Env> env, Registrar registrar) {
  auto cmd = std::make_unique<rigkit::cmd::Command>("register-host", "Register a host", longHelp());
  auto o = std::make_shared<RegisterHostOptions>();
  CLI::App& app = cmd->App();
  const std::string example = bareHostnameExample();

  app.add_flag("--localhost", o->Localhost, "Whether this instance of Rigkit is located on the host.");
  AddSSHAddressFlag(app, "--cluster-hostname", o->ClusterHostname,
                    "The cluster-addressable hostname for this host.  Tools will use this value when configuring "
                    "intra-node communication.  Only specify the hostname without other metadata such as username "
                    "or port, i.e., " +
                        example);
  AddSSHAddressFlag(app, "--host", o->Host,
                    "SSH connection details for this host.  The value follows standard SSH format "
                    "[username@]hostname[:port].  The hostname portion of this value will be used as the "
                    "cluster-addressable hostname if '--cluster-hostname' is not also specified.");
  AddSSHAddressFlag(app, "--ssh", o->SSHAddress,
                    "(deprecated in favor of '--host' and '--cluster-hostname') SSH connection details for this "
                    "host.  The value follows standard SSH format [username@]hostname[:port].");
  // A relative key path is made absolute while parsing. The four paths below belong to the target
  // host and are stored as typed.
  AddAbsPathFlag(app, "-i,--identity-file", o->IdentityFile, "The identity file for the host.");
  app.add_option("--dravinctl-path", o->DravinctlPath, "The path to the dravinctl binary on the target host. (ADVANCED)");
  app.add_option("--dravinctl-config-path", o->DravinctlConfigPath,
                 "The path to the dravinctl.hcl file on the target host. (ADVANCED)");
  app.add_option("--tar-install-dir", o->TarInstallDir,
                 "The directory to use for tar packages on the target host. (ADVANCED)");
  app.add_option("--tar-install-state", o->TarInstallState,
                 "The path to the packages.hcl file on the target host. (ADVANCED)");

  // Changes the shared options in place, so Run sees the normalised values. The deprecation note
  // is limited to the human format, which keeps it out of machine-readable output.
  cmd->PreRun = [env, o]() -> Status {
    return CheckRegisterHostOptions(*o, [&env] {
      if (env->Io->GetFormat() == io::output::Format::Human) {
        (void)env->Io->Writef("--ssh flag is deprecated in favor of --host\n");
      }
    });
  };

  cmd->Run = [env, o, registrar]() -> Status {
    auto& io = *env->Io;
    const bool human = io.GetFormat() == io::output::Format::Human;
    system::HostPtr host = NewHostFromOptions(*o);

    auto alreadyExists = [](const Error& e) { return Fail(Wrap(e, "failed to register host: host already exists")); };
    // The check result is kept because the registrar takes it, rather than the bare host, as its
    // input.
    auto checked = system::CheckNewHost(env->BackgroundCtx, io, env->Exec, env->Parallelism, host, env->State->Read());
    if (!checked) return alreadyExists(checked.error());
    // Nothing has been added to the registry at this point, so a refusal simply ends the command.
    if (auto s = io.CommitChanges(registerHostCommitMessage(*host)); !s) return s;

    // Must come before the registrar, which asks the connection manager for this host's connection
    // and fails if there is none.
    if (auto s = env->ConnectionManager->Connect(env->BackgroundCtx, host); !s) {
      (void)io.Output(outputv1::Text("Error connecting to host.\n"
                                     "Please use --host if this is a remote host or --localhost if this is the "
                                     "local host.\n"
                                     "SSH error output is below:\n"));
      return s;
    }

    (void)io.Spin(fmt::format("Registering host {}", host->Hostname()));
    auto registered = registrar(*env, *checked);
    if (!registered) {
      if (human) (void)io.Fail(fmt::format("Failed to register host: {}", registered.error().What()));
      // Another program can register the same host between the check above and the write. That
      // case gets the same wording as the early check, and other errors pass through unchanged.
      if (registered.error().As<system::DuplicateHost>() != nullptr) return alreadyExists(registered.error());
      return Fail(registered.error());
    }
    if (human) (void)io.Succeed(fmt::format("Successfully registered host {}", host->Hostname()));

    outputv1::ListHosts rec;
    // The result is printed as a host list with a single entry, the same record type list-hosts
    // uses.
    rec.Hosts.push_back(outputv1::Host::From(**registered));
    return io.Output(rec);
  };
  return cmd;
}

}  // namespace rigkit::rigkit_config::cmd
