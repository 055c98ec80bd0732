#include "deploy/cmd/setup_hosts.h"

#include <map>
#include <optional>
#include <set>

#include <fmt/core.h>

#include "deploy/cmd/setup_cluster.h"
#include "io/manager.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connect_many.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/registration.h"
#include "rigkit/system/ssh_address.h"
#include "util/commander/commander.h"
#include "util/file_system.h"
#include "util/ini.h"
#include "util/parallel.h"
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

// The host's home directory, over its connection.
Result<std::string> homeOf(const Context& ctx, config::connection_manager::ConnectionManager& cm,
                           const system::HostPtr& host) {
  auto conn = cm.Connection(host);
  if (!conn) return Fail(conn.error());
  return getHome(ctx, **conn);
}

// What the registration loop needs of one host that can be had before it,
// for all hosts at once: the connection (made without asking anything), the
// home directory and the SSH host-key fingerprint. The loop still takes the
// hosts in turn, so its output, its failures and the registry are those of a
// walk that connects each host when it gets to it.
struct Prepared {
  // Empty: not tried, or the connect would go on to ask the operator; the
  // loop connects the host itself then.
  std::optional<Status> connected;
  std::optional<Result<std::string>> home;
  std::optional<Result<std::string>> fingerprint;
};

std::vector<Prepared> prepareHosts(config::Env& env, const std::vector<SSHHostInfo>& hosts,
                                   const std::string& identityFile, bool tar) {
  const Context& ctx = env.BackgroundCtx;
  const bool interactive = env.Io->GetInteractive();
  // With one host the duplicate check compares nothing.
  const bool scan = hosts.size() > 1;
  std::vector<Prepared> out(hosts.size());
  // The key scans need no connection, so they run beside the connects.
  std::vector<std::optional<Result<std::string>>> scanned(hosts.size());
  std::vector<util::ParallelWorkUnit> scans;
  if (scan) {
    const system::FingerprintSource keyscan = system::KeyscanFingerprints(env.Exec);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      scans.push_back([&, keyscan, i](const Context& c) {
        scanned[i] = keyscan(c, *hostRecord(hosts[i], identityFile, ""));
      });
    }
  }
  auto scansDone = util::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(scans));
  util::ParallelInOrder<Prepared>(
      ctx, hosts.size(), env.Parallelism,
      [&](const Context& c, std::size_t i) {
        Prepared p;
        const system::HostPtr host = hostRecord(hosts[i], identityFile, "");
        Status st = env.ConnectionManager->TryConnect(c, host);
        // An interactive run tries a host that batch mode could not log in to
        // again, asking the operator, in its turn.
        if (!st && interactive) return p;
        p.connected = st;
        if (!st || !tar) return p;
        p.home = homeOf(c, *env.ConnectionManager, host);
        return p;
      },
      [&](std::size_t i, Prepared p) { out[i] = std::move(p); }, [](std::size_t) { return Prepared{}; });
  scansDone.Wait();
  for (std::size_t i = 0; i < hosts.size(); ++i) out[i].fingerprint = std::move(scanned[i]);
  return out;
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
  // Only the hosts this run registered: another program may have
  // registered hosts of its own since the registry was seen empty.
  auto ours = std::make_shared<system::HostList>();
  out.undo = [e, &registrar, ours](const Context& undoCtx) -> Status {
    auto& io = *e->Io;
    (void)io.Spin("Unregistering hosts");
    if (auto st = registrar.UnregisterHosts(undoCtx, *e, *ours); !st) {
      (void)io.Fail("Failed to unregister hosts");
      return st;
    }
    (void)io.Succeed("Unregistered hosts");
    return Ok();
  };

  std::vector<Prepared> prepared = prepareHosts(env, hosts, identityFile, tar);
  std::map<std::string, Result<std::string>> fingerprints;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (prepared[i].fingerprint) fingerprints.emplace(hosts[i].Hostname, *prepared[i].fingerprint);
  }
  const system::FingerprintSource keyscan = system::KeyscanFingerprints(env.Exec);
  const system::FingerprintSource fingerprintOf = [&fingerprints, &keyscan](const Context& c,
                                                                             const system::Host& host) {
    auto it = fingerprints.find(host.Hostname());
    return it != fingerprints.end() ? it->second : keyscan(c, host);
  };

  for (size_t i = 0; i < hosts.size(); ++i) {
    const auto& h = hosts[i];
    Prepared& p = prepared[i];
    system::HostPtr host = hostRecord(h, identityFile, "");
    if (auto st = p.connected ? *p.connected : env.ConnectionManager->Connect(ctx, host); !st) {
      out.status = st;
      return out;
    }
    if (tar) {
      if (!p.home) p.home = homeOf(ctx, *env.ConnectionManager, host);
      if (!*p.home) {
        out.status = Fail(p.home->error());
        return out;
      }
      host = hostRecord(h, identityFile, util::JoinPath(**p.home, "dravin"));
    }
    auto checked = system::CheckNewHost(ctx, io, env.Parallelism, host, env.State->Read(), fingerprintOf);
    if (!checked) {
      out.status = Fail(checked.error());
      return out;
    }
    auto r = registrar.RegisterHost(env, *checked);
    if (!r) {
      if (human) (void)io.Fail(fmt::format("Failed to register host {}", h.Hostname));
      out.status = Fail(r.error());
      return out;
    }
    ours->push_back(*r);
  }
  (void)io.Succeed("Registered hosts");

  // The run goes on with its own hosts, as its undo does: a host another
  // program registered meanwhile is not this cluster's.
  out.hosts = *ours;
  std::shared_ptr<io::Manager> iop = env.Io;
  auto prompt = [iop](std::string_view text) { return iop->PromptPassword(text); };
  if (tar) {
    // Level 0 asks nothing, so every host is checked at once; the first
    // failure in registry order is the one reported.
    if (auto st = config::connection_manager::RaiseAll(ctx, *env.ConnectionManager, io, out.hosts,
                                                       Privilege::None, env.Parallelism);
        !st) {
      out.status = st;
      return out;
    }
  } else {
    // Root may take a sudo password: the hosts are asked in registry order.
    for (const auto& host : out.hosts) {
      if (auto st = env.ConnectionManager->SetPrivilege(ctx, host, Privilege::Root, prompt); !st) {
        out.status = st;
        return out;
      }
    }
  }
  env.Snapshot = cluster::LoadSnapshotFromDisk(*env.Fs, env.Paths.CacheFilePath, env.Io, env.ConnectionManager,
                                               out.hosts, env.Parallelism);
  out.status = Ok();
  return out;
}

}  // namespace rigkit::deploy::cmd
