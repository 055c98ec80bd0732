#include "deploy/cmd/setup_hosts.h"

#include <set>

#include <fmt/core.h>

#include "deploy/cmd/setup_cluster.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/registration.h"
#include "rigkit/system/ssh_address.h"
#include "util/commander/commander.h"
#include "util/file_system.h"
#include "util/ini.h"
#include "util/path.h"
#include "util/text.h"

namespace rigkit::deploy::cmd {

using config::connection_manager::Privilege;

namespace {

const Error ErrRegistryNotEmpty = Error::Sentinel(
    "registered hosts already exist in Dravin Rigkit. To view them, run 'dravin-rigkit-config list-hosts.' To "
    "remove them, run 'dravin-rigkit-config unregister-host'");

// The names of every section called `name`, in file order, each once.
std::vector<std::string> sectionHosts(const util::IniFile& file, std::string_view name) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : file.Sections) {
    if (s.Name != name) continue;
    for (const auto& k : s.Keys) {
      if (seen.insert(k.Name).second) out.push_back(k.Name);
    }
  }
  return out;
}

bool isLoopback(const std::string& address) { return address.starts_with("127") || address == "::1"; }

system::HostPtr hostRecord(const SSHHostInfo& h, const std::string& identityFile, const std::string& tarDir) {
  return system::NewRemoteHost(
      h.Hostname, "", "", tarDir, "",
      system::Credentials{.Port = h.Port, .Username = h.User, .Host = h.Hostname, .IdentityFile = identityFile});
}

// Steps that change nothing: unique names that are plain words, no
// loopback name, an empty registry.
Status checkHosts(config::Env& env, const std::vector<SSHHostInfo>& hosts, const Resolver& resolve) {
  std::set<std::string> seen;
  for (const auto& h : hosts) {
    // The connection comes before registration here, so the names are
    // checked before anything reaches ssh or a resolver.
    if (auto st = system::CheckPlainName("hostname", h.Hostname); !st) return st;
    if (!h.User.empty()) {
      if (auto st = system::CheckPlainName("SSH user name", h.User); !st) return st;
    }
    if (!seen.insert(h.Hostname).second) {
      return Fail(Errorf("Duplicate host {} detected. Only unique hosts are allowed", h.Hostname));
    }
  }
  for (const auto& h : hosts) {
    auto addrs = resolve(h.Hostname);
    if (!addrs) return Fail(Errorf("Error looking up address {}", h.Hostname));
    for (const auto& a : *addrs) {
      if (isLoopback(a)) {
        return Fail(Errorf("{} is a loopback address to the local host. Host names must be addressable from other hosts",
                           h.Hostname));
      }
    }
  }
  if (!env.State->Read().empty()) return Fail(ErrRegistryNotEmpty);
  return Ok();
}

}  // namespace

Result<HostsFileHosts> ParseHostsFile(std::string_view data) {
  auto file = util::ParseIni(data);
  if (!file) return Fail(file.error());
  HostsFileHosts out;
  if (!file->HasSection("master")) return Fail(Error("Missing section [master] in hosts file"));
  out.Master = sectionHosts(*file, "master");
  if (out.Master.size() != 1) return Fail(Error("Hosts file '[master]' section should have exactly one host"));
  if (file->HasSection("aggs") || file->HasSection("agg")) {
    return Fail(Error("Use '[aggregators]' to specify aggregator hosts"));
  }
  if (file->HasSection("leaf")) return Fail(Error("Use '[leaves]' to specify leaf hosts"));
  out.Aggregators = sectionHosts(*file, "aggregators");
  if (!file->HasSection("leaves")) return Fail(Error("Missing section [leaves] in hosts file"));
  out.Leaves = sectionHosts(*file, "leaves");
  if (out.Leaves.empty()) return Fail(Error("Hosts file '[leaves]' section should have at least one host"));
  return out;
}

Result<std::vector<SSHHostInfo>> parseHostAddressStrings(const std::vector<std::string>& addresses) {
  std::vector<SSHHostInfo> out;
  out.reserve(addresses.size());
  for (const auto& text : addresses) {
    auto a = system::ParseSSHArgs(text);
    if (!a) {
      return Fail(Wrapf(a.error(), "invalid host {}. Each host should be of the form [user@]{{hostname}}[:SSH port]",
                        system::RedactSSHAddress(text)));
    }
    out.push_back({a->Username, a->Host, a->Port});
  }
  return out;
}

Result<SetupHosts> getHostsFromOptions(config::Env& env, const SetupClusterOptions& o) {
  HostsFileHosts texts;
  if (!o.HostsFile.Path().empty()) {
    auto data = env.Fs->ReadFile(o.HostsFile.Path());
    if (!data) return Fail(data.error());
    auto parsed = ParseHostsFile(*data);
    if (!parsed) return Fail(parsed.error());
    texts = std::move(*parsed);
  } else {
    texts.Master = {o.MasterHost};
    texts.Aggregators = o.AggHosts;
    texts.Leaves = o.LeafHosts;
  }
  SetupHosts out;
  auto master = parseHostAddressStrings(texts.Master);
  if (!master) return Fail(master.error());
  auto aggs = parseHostAddressStrings(texts.Aggregators);
  if (!aggs) return Fail(aggs.error());
  auto leaves = parseHostAddressStrings(texts.Leaves);
  if (!leaves) return Fail(leaves.error());
  if (master->empty()) return Fail(Error("Missing section [master] in hosts file"));
  out.Master = master->front();
  out.Aggregators = std::move(*aggs);
  out.Leaves = std::move(*leaves);
  return out;
}

Result<std::string> getHome(const Context& ctx, const system::connection::Connection& conn) {
  auto c = util::commander::RunCaptured(ctx, conn.Commander(), "printenv", {"HOME"});
  if (!c.result.ok()) return Fail(c.result.error());
  return util::TrimSpace(c.stdout_text);
}

RegisteredHosts RegisterMultiHosts(config::Env& env, const HostRegistrar& registrar,
                                   const std::vector<SSHHostInfo>& hosts, const std::string& identityFile,
                                   const system::pkg::TypePtr& forcedType, const Resolver& resolve) {
  RegisteredHosts out;
  if (auto st = checkHosts(env, hosts, resolve); !st) {
    out.status = st;
    return out;
  }
  auto& io = *env.Io;
  const Context& ctx = env.BackgroundCtx;
  const bool human = io.GetFormat() == io::output::Format::Human;
  const bool tar = forcedType && forcedType->EQ(*system::pkg::Tar());

  (void)io.Spin("Registering hosts");
  config::Env* e = &env;
  out.undo = [e, &registrar](const Context&) -> Status {
    auto& io = *e->Io;
    (void)io.Spin("Unregistering hosts");
    if (auto st = registrar.UnregisterHosts(*e, e->State->Read()); !st) {
      (void)io.Fail("Failed to unregister hosts");
      return st;
    }
    (void)io.Succeed("Unregistered hosts");
    return Ok();
  };

  for (const auto& h : hosts) {
    system::HostPtr host = hostRecord(h, identityFile, "");
    if (auto st = env.ConnectionManager->Connect(ctx, host); !st) {
      out.status = st;
      return out;
    }
    if (tar) {
      auto conn = env.ConnectionManager->Connection(host);
      if (!conn) {
        out.status = Fail(conn.error());
        return out;
      }
      auto home = getHome(ctx, **conn);
      if (!home) {
        out.status = Fail(home.error());
        return out;
      }
      host = hostRecord(h, identityFile, util::JoinPath(*home, "dravin"));
    }
    if (auto st = system::HostExists(ctx, io, env.Exec, env.Parallelism, host, env.State->Read()); !st) {
      out.status = st;
      return out;
    }
    if (auto r = registrar.RegisterHost(env, host); !r) {
      if (human) (void)io.Fail(fmt::format("Failed to register host {}", h.Hostname));
      out.status = Fail(r.error());
      return out;
    }
  }
  (void)io.Succeed("Registered hosts");

  out.hosts = env.State->Read();
  std::shared_ptr<io::Manager> iop = env.Io;
  auto prompt = [iop](std::string_view text) { return iop->PromptPassword(text); };
  for (const auto& host : out.hosts) {
    if (auto st = env.ConnectionManager->SetPrivilege(ctx, host, tar ? Privilege::None : Privilege::Root, prompt);
        !st) {
      out.status = st;
      return out;
    }
  }
  env.Snapshot = cluster::LoadSnapshotFromDisk(*env.Fs, env.Paths.CacheFilePath, env.Io, env.ConnectionManager,
                                               out.hosts, env.Parallelism);
  out.status = Ok();
  return out;
}

}  // namespace rigkit::deploy::cmd
