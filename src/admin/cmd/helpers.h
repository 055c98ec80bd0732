// What the commands of dravin-admin share: the one shape every command has,
// and the helpers that find, pick and connect the hosts and nodes a command
// works on.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dravin/role/role.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/system/host.h"
#include "util/context.h"
#include "util/error.h"
#include "util/pflag.h"

namespace CLI {
class Option;
}

namespace rigkit::admin::cmd {

using config::connection_manager::Privilege;

// A command of the program: the use line is its bare name, positional
// arguments are refused by the command tree, whose errors and usage are
// never printed by the tree itself (the entry prints an error once).
std::unique_ptr<rigkit::cmd::Command> NewCommand(std::string name, std::string shortHelp, std::string longHelp = "");

// The hidden --ctl-host flag: the registered host on which to run the
// command's dravinctl call in place of the one it would find itself.
void AddCtlHostFlag(rigkit::cmd::Command& cmd, std::string& ctlHost);

// Whether the output is text for the operator (lines that JSON leaves out).
bool IsHuman(const config::Env& env);

// The record of a command that did what it was asked.
[[nodiscard]] Status OutputSuccess(config::Env& env);

// Ok while the command's context runs. Once it has ended (the operator's
// interrupt), "aborting (<why>)": a failure seen after that is the
// interrupt's, not a host's, so no --force, skipped host or partial listing
// may turn it into a success.
[[nodiscard]] Status AbortIfEnded(const Context& ctx);

// Binds a flag value type of the suite to a flag of `cmd`.
CLI::Option* AddValueFlag(rigkit::cmd::Command& cmd, const std::string& name, util::PflagValue& value,
                  const std::string& help);

// When --password was not given, DRAVIN_PASSWORD (present, even empty)
// counts as the given password.
[[nodiscard]] Status FillPasswordFromEnv(util::PflagRequiredString& password);

// Lets the operator pick one node of `requiredRole`; its ID goes through
// the flag value's own setter.
[[nodiscard]] Status FillInteractivelyByRole(const Context& ctx, config::Env& env, dravin::role::Role requiredRole,
                                             util::PflagDravinID& dravinID);

// Lets the operator pick one node (its ID goes to `dravinID`) or all nodes
// (`all` becomes true). A one-node cluster takes its node without asking.
[[nodiscard]] Status FillMultinodeInteractively(const Context& ctx, config::Env& env, util::PflagDravinID& dravinID,
                                                bool& all);

// The stored root password of a node, opened with its host's secure key.
// It is registered as a secret with the I/O manager before it is returned,
// so no output or log line shows it.
[[nodiscard]] Result<std::string> GetNodeRootPassword(const Context& ctx, config::Env& env,
                                                      const system::HostPtr& host, const std::string& dravinID);

// A non-empty hostname wins; else the host of a node ID (or prefix); else
// "One of host or dravinID must be specified".
[[nodiscard]] Result<system::HostPtr> GetHostByNameOrDravinID(config::Env& env, const std::string& hostname,
                                                              const std::string& dravinID);

// Connects the hosts and raises each to `level`, many hosts at once,
// printing a "✓"/"✘" line per host, in host order, in human format; every host gets an
// entry, absent error meaning ready.
std::vector<std::pair<system::HostPtr, Status>> connectAndSetPrivilegeHosts(const Context& ctx, config::Env& env,
                                                                            Privilege level,
                                                                            const system::HostList& hosts);

// Connects every registered host, then raises each to `level`, many at once;
// the first failure in registry order ends it.
[[nodiscard]] Status ConnectAndRaiseEveryHost(const Context& ctx, config::Env& env, Privilege level);

struct HostSplit {
  system::HostList Available;
  system::HostList Unavailable;
};

// The hosts of the result in the order they were handed in.
HostSplit splitHostsOnAvailableAndUnavailable(const std::vector<std::pair<system::HostPtr, Status>>& results);

// connectAndSetPrivilegeHosts then the split; both lists keep the order
// given (registry order for ConnectAllHosts), so messages listing hosts are
// the same from run to run.
HostSplit ConnectHosts(const Context& ctx, config::Env& env, Privilege level, const system::HostList& hosts);
HostSplit ConnectAllHosts(const Context& ctx, config::Env& env, Privilege level);

// The hostnames as an outline list ("  · host"), one a line, no final line
// end; empty for no hosts.
std::string HostListString(const system::HostList& hosts);

// Every registered host with `allHosts`; else the named ones (lookup
// failures keyed by the name as typed); else the operator's pick (a failed
// pick is printed as a "✘" line and gives nothing).
std::pair<system::HostList, std::map<std::string, Error>> EnvFetchHostsFromOptions(
    config::Env& env, bool allHosts, const std::vector<std::string>& hostnames);

// The hosts that are not the management host itself, in the order given.
system::HostList RemoveLocalHosts(const system::HostList& hosts);

}  // namespace rigkit::admin::cmd
