// dravinctl simulator: stands in for the per-host node-management program.
//
//   dravinctl --json --yes [--config FILE] SUBCOMMAND [FLAGS]
//
// The world directory and the host played come from DRAVINCTL_SIM_WORLD and
// DRAVINCTL_SIM_HOST, or, where the environment does not reach (sudo), from
// a line "# dravinctl-sim world=DIR host=NAME" in the --config file.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include <re2/re2.h>

#include "sim.h"
#include "world_store.h"

namespace rigkit::testing::sim {
namespace {

struct Invocation {
  std::string configPath;
  std::string subcommand;
  std::vector<std::string> args;  // after the subcommand
};

Result<Invocation> ParseLeading(const std::vector<std::string>& argv) {
  static const Error usage(
      "usage: dravinctl --json --yes [--config FILE] SUBCOMMAND [FLAGS] "
      "(this simulator answers only in the form the suite uses)");
  Invocation inv;
  size_t i = 0;
  if (argv.size() < 3 || argv[0] != "--json" || argv[1] != "--yes") return Fail(usage);
  i = 2;
  if (argv[i] == "--config") {
    if (i + 2 >= argv.size()) return Fail(usage);
    inv.configPath = argv[i + 1];
    i += 2;
  }
  if (argv[i].starts_with("-")) return Fail(usage);
  inv.subcommand = argv[i];
  inv.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
  return inv;
}

// The per-host marker of a package view (see the README).
constexpr const char* kHostMarker = "/opt/dravinctl-sim.host";

struct Target {
  std::string world;
  std::string host;
  std::string packageVersion;
  std::string packageDir;
};

// What a dravinctl inside a test-built server package knows of itself: the
// file dravinctl-sim.conf beside it ("version=", "world=", "host=" lines).
// The package's own dravinctl is a script that runs the simulator with
// DRAVINCTL_SIM_SELF set to the script's path; else the program's own path
// counts.
std::map<std::string, std::string> PackageConf() {
  std::string self;
  if (const char* s = std::getenv("DRAVINCTL_SIM_SELF")) self = s;
  if (self.empty()) {
    std::error_code ec;
    self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  std::map<std::string, std::string> conf;
  const auto dir = std::filesystem::path(self).parent_path();
  std::ifstream in(dir / "dravinctl-sim.conf");
  if (in) conf["dir"] = dir.string();
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) conf[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return conf;
}

Result<Target> ResolveTarget(const Invocation& inv) {
  Target t;
  auto pkg = PackageConf();
  t.packageVersion = pkg["version"];
  t.packageDir = pkg["dir"];
  if (const char* w = std::getenv("DRAVINCTL_SIM_WORLD")) t.world = w;
  if (const char* h = std::getenv("DRAVINCTL_SIM_HOST")) t.host = h;
  // A "# dravinctl-sim world=DIR host=NAME" line of the file fills what the
  // environment left open.
  auto fromLine = [&t](const std::string& path) {
    if (path.empty() || (!t.world.empty() && !t.host.empty())) return;
    std::ifstream in(path);
    std::string line;
    static const RE2 re(R"(\s*#\s*dravinctl-sim\s+world=(\S+)\s+host=(\S+)\s*)");
    while (std::getline(in, line)) {
      std::string w, h;
      if (RE2::FullMatch(line, re, &w, &h)) {
        if (t.world.empty()) t.world = w;
        if (t.host.empty()) t.host = h;
        break;
      }
    }
  };
  fromLine(inv.configPath);
  // A host with a package view of its own carries its name in the view,
  // which sudo's reset of the environment does not reach and which one
  // package file installed on many hosts cannot carry.
  fromLine(kHostMarker);
  if (t.world.empty()) t.world = pkg["world"];
  if (t.host.empty()) t.host = pkg["host"];
  if (t.world.empty() || t.host.empty()) {
    return Fail(Error(
        "dravinctl simulator: no world: set DRAVINCTL_SIM_WORLD and DRAVINCTL_SIM_HOST, or put "
        "\"# dravinctl-sim world=DIR host=NAME\" in the --config file"));
  }
  return t;
}

bool FaultMatches(const Fault& f, const std::string& host, const Invocation& inv) {
  if (f.times == 0) return false;
  if (!f.host.empty() && f.host != host) return false;
  if (!f.subcommand.empty() && f.subcommand != inv.subcommand) return false;
  if (f.match.empty()) return true;
  for (const std::string& a : inv.args) {
    if (a.find(f.match) != std::string::npos) return true;
  }
  return false;
}

int Die(const std::string& message, int code = 1) {
  std::cerr << message << '\n';
  return code;
}

// A call that changes nothing (no scripted fault applies, the subcommand
// reads only) runs under the shared lock, beside the same call on other
// hosts. Empty when the call needs the normal, exclusive path.
// Logs when the call ends, on every way out of it.
struct CallEnd {
  const WorldStore& store;
  int64_t seq = 0;
  ~CallEnd() {
    if (seq > 0) (void)store.AppendCallEnd(seq);
  }
};

std::optional<int> RunReadOnly(const WorldStore& store, const Target& target, const Invocation& inv,
                               const Subcommand* sub, const std::vector<std::string>& all, CallEnd& end) {
  if (sub == nullptr || !sub->readOnly) return std::nullopt;
  std::optional<Json> answer;
  std::optional<Error> refused;
  bool fallBack = false;
  Status st = store.ReadShared([&](World& w) -> Status {
    fallBack = true;
    if (!w.hosts.contains(target.host) || ApiVersionOf(w, target.host) < sub->minApi) return Ok();
    for (const Fault& f : w.faults) {
      if (FaultMatches(f, target.host, inv)) return Ok();
    }
    auto flags = ParseFlags(inv.args, sub->flags, ApiVersionOf(w, target.host));
    if (!flags) return Ok();
    Call call{target.world, target.host, inv.configPath, inv.subcommand, std::move(*flags), target.packageVersion};
    if (!sub->readOnly(w, call)) return Ok();
    fallBack = false;
    nlohmann::json entry{{"host", target.host}, {"args", all}, {"uid", ::getuid()}, {"subcommand", inv.subcommand}};
    auto seq = store.AppendCall(entry);
    if (!seq) return Fail(seq.error());
    end.seq = *seq;
    auto res = sub->handler(w, call);
    if (!res) {
      refused = res.error();
      return Ok();
    }
    answer = std::move(*res);
    return Ok();
  });
  if (!st) return Die("dravinctl simulator: " + st.error().What());
  if (fallBack) return std::nullopt;
  if (refused) return Die(refused->What());
  std::cout << answer->dump(2) << '\n';
  return 0;
}

int Run(int argc, char** argv) {
  std::vector<std::string> all(argv + 1, argv + argc);
  auto inv = ParseLeading(all);
  if (!inv) return Die(inv.error().What());
  auto target = ResolveTarget(*inv);
  if (!target) return Die(target.error().What());
  WorldStore store(target->world);
  const Subcommand* sub = nullptr;
  for (const Subcommand& s : Subcommands()) {
    if (s.name == inv->subcommand) sub = &s;
  }
  CallEnd end{store};
  if (auto code = RunReadOnly(store, *target, *inv, sub, all, end)) return *code;

  // A query call counts as running on its node from here to its exit.
  std::string queryNode;
  if (inv->subcommand == "query") {
    for (size_t i = 0; i + 1 < inv->args.size(); ++i) {
      if (inv->args[i] == "--dravin-id") queryNode = inv->args[i + 1];
    }
  }
  struct Running {
    WorldStore& store;
    const std::string& node;
    bool counted = false;
    ~Running() {
      if (!counted) return;
      (void)store.Update([&](World& w) -> Status {
        --w.queriesInFlight[node];
        --w.queriesInFlight[kAllNodes];
        return Ok();
      });
    }
  } running{store, queryNode};

  // First transaction: log the call, count a query as running and take
  // the fault scripted for it; the world is written back only when one of
  // these changed it.
  std::optional<Fault> fault;
  bool knownHost = false;
  Status logged = store.UpdateIf([&](World& w) -> Result<bool> {
    nlohmann::json entry{{"host", target->host}, {"args", all}, {"uid", ::getuid()},
                         {"subcommand", inv->subcommand}};
    auto seq = store.AppendCall(entry);
    if (!seq) return Fail(seq.error());
    end.seq = *seq;
    knownHost = w.hosts.contains(target->host);
    if (!queryNode.empty()) {
      for (const std::string& key : {queryNode, std::string(kAllNodes)}) {
        int64_t now = ++w.queriesInFlight[key];
        w.maxQueriesInFlight[key] = std::max(w.maxQueriesInFlight[key], now);
      }
      running.counted = true;
    }
    for (Fault& f : w.faults) {
      if (!FaultMatches(f, target->host, *inv)) continue;
      fault = f;
      bool changed = running.counted;
      if (f.delayMs > 0) {
        const int64_t now = NowUs();
        w.delays.push_back({"fault", inv->subcommand, now, now + f.delayMs * 1000});
        changed = true;
      }
      if (f.times > 0) {
        --f.times;
        changed = true;
      }
      return changed;
    }
    return running.counted;
  });
  if (!logged) return Die("dravinctl simulator: " + logged.error().What());
  if (!knownHost) {
    return Die("dravinctl simulator: host \"" + target->host + "\" is not in the world " + target->world);
  }

  if (fault) {
    if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    if (fault->exitCode != 0) {
      std::string text = fault->stderrText.empty() ? "simulated failure of " + inv->subcommand : fault->stderrText;
      return Die(text, static_cast<int>(fault->exitCode));
    }
    if (!fault->stderrText.empty()) std::cerr << fault->stderrText << '\n';
    if (fault->badJson) {
      std::cout << "{\"this is\": not JSON\n";
      return 0;
    }
    if (fault->stdoutText) {
      std::cout << *fault->stdoutText;
      return 0;
    }
  }

  Json answer;
  std::optional<Error> refused;
  Status done = store.Update([&](World& w) -> Status {
    int64_t api = ApiVersionOf(w, target->host);
    if (sub == nullptr || api < sub->minApi) {
      return Fail(Errorf("unknown command \"{}\" for \"dravinctl\"", inv->subcommand));
    }
    auto flags = ParseFlags(inv->args, sub->flags, api);
    if (!flags) return Fail(flags.error());
    ApplyDuePromotions(w);
    Call call{target->world, target->host, inv->configPath, inv->subcommand, std::move(*flags),
              target->packageVersion, target->packageDir};
    auto res = sub->handler(w, call);
    if (!res && res.error().As<KeepChanges>() != nullptr) {
      refused = res.error();
      return Ok();
    }
    if (!res) return Fail(res.error());
    answer = std::move(*res);
    return Ok();
  });
  if (!done) return Die(done.error().What());
  if (refused) return Die(refused->What());
  std::cout << answer.dump(2) << '\n';
  return 0;
}

}  // namespace
}  // namespace rigkit::testing::sim

int main(int argc, char** argv) {
  try {
    return rigkit::testing::sim::Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "dravinctl simulator: " << e.what() << '\n';
    return 70;
  }
}
