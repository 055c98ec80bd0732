/*
 * Defines the root command's name and help and attaches the registry commands to it. Registering
 * and unregistering receive their state changes as callbacks into the low-level commands, which
 * keeps prompts and output apart from registry writes.
 */
#include "rigkit-config/cmd/root.h"

#include "rigkit-config/cmd/describe_host.h"
#include "rigkit-config/cmd/list_hosts.h"
#include "rigkit-config/cmd/register_host.h"
#include "rigkit-config/cmd/unregister_host.h"
#include "rigkit-config/lowlevel/commands.h"

namespace rigkit::rigkit_config::cmd {

const rigkit::cmd::RootCmdFn Root = rigkit::cmd::MakeRootCmd({
    .Name = "dravin-rigkit-config",
    .ShortHelp = "dravin-rigkit-config configures Dravin Rigkit",
    .LongHelp = "",
});

void AddCommands(rigkit::cmd::Command& root, const std::shared_ptr<config::Env>& env) {
  // Each closure below copies this object, so nothing refers to the local after return.
  lowlevel::Commands commands;
  root.Add(ListHosts(env));
  root.Add(RegisterHost(env, [commands](config::Env& e, const system::CheckedHost& h) {
    return commands.RegisterHost(e, h);
  }));
  root.Add(UnregisterHost(env, [commands](config::Env& e, const system::HostList& hs) {
    return commands.UnregisterHosts(e.BackgroundCtx, e, hs);
  }));
  root.Add(DescribeHost(env));
}

}  // namespace rigkit::rigkit_config::cmd
