// The simulator's subcommands: one table of names, flags and handlers.
//
// A handler runs inside one world transaction: it reads and changes the
// world and returns the JSON record to print, or an error whose text goes
// to standard error with a non-zero exit. A failing handler changes nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "flags.h"
#include "util/error.h"
#include "world.h"

namespace rigkit::testing::sim {

using Json = nlohmann::ordered_json;

struct Call {
  std::string worldDir;
  std::string host;        // the simulated host this run plays
  std::string configPath;  // the --config value, empty when none
  std::string subcommand;
  Flags flags;
  // The version of the server package this dravinctl ships in (its
  // dravinctl-sim.conf); empty when it is not inside one.
  std::string packageVersion;
  // That package's directory.
  std::string packageDir;
};

// A handler fails without changing the world, unless its error carries
// this detail: a refused statement that still counted a poll down.
struct KeepChanges {};

using Handler = std::function<Result<Json>(World&, const Call&)>;

struct Subcommand {
  std::string name;
  std::vector<FlagSpec> flags;
  Handler handler;
  int64_t minApi = 0;  // older programs do not know the subcommand
  // When set and true for a call, the call changes nothing in the world: it
  // runs under a shared lock and the world is not written back, so such
  // calls on many hosts run side by side.
  std::function<bool(const World&, const Call&)> readOnly;
};

// A readOnly predicate for subcommands that never change the world.
inline bool AlwaysReadOnly(const World&, const Call&) { return true; }

// Every subcommand, from the handler files.
const std::vector<Subcommand>& Subcommands();

std::vector<Subcommand> NodeSubcommands();
std::vector<Subcommand> ClusterSubcommands();
std::vector<Subcommand> HostSubcommands();
std::vector<Subcommand> QuerySubcommands();

// Helpers shared by the handlers.
Host& ThisHost(World& w, const Call& c);
std::string Lower(std::string s);
std::string RecoveryStateOf(const Node& n);
// The cluster's node ID of a node as text, empty when it is no member.
std::string NodeIdOf(const World& w, const std::string& simHost, const Node& n);
// online, offline, or what a cluster statement set (detached).
std::string MemberState(const World& w, const Member& m);
// The node of this host that `--dravin-id` names.
Result<Node*> NodeById(World& w, const Call& c, const std::string& id);
// The other leaf of a leaf's pair: with redundancy 2 the n-th leaf of
// group 1 pairs with the n-th of group 2. Null when it has none.
const Member* PairOf(const World& w, const Member& leaf);
// Carries out the timed promotions whose time has come.
void ApplyDuePromotions(World& w);
// The running master aggregator on this host, or ErrNoMasterAggregator's text.
Result<Member*> MasterHere(World& w, const Call& c);

}  // namespace rigkit::testing::sim
