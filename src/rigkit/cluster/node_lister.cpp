/*
 * Builds the function a Snapshot calls to learn which nodes one host holds. Each call connects the
 * host, raises its privilege, resolves the dravinctl paths there and turns the client's records
 * into Node values; a step that fails ends the call with its error. Connection and privilege come
 * first because the later steps work through the host's runner.
 */
#include "dravinctl/client/client.h"
#include "io/api.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/system/dravinctl_config.h"
#include "rigkit/system/local_fs.h"
#include "util/file_system.h"

namespace rigkit::cluster {

NodeLister DefaultNodeLister(std::shared_ptr<io::API> io,
                             std::shared_ptr<config::connection_manager::ConnectionManager> cm) {
  return [io, cm](const Context& ctx, const system::HostPtr& host) -> Result<std::vector<Node>> {
    if (auto st = cm->Connect(ctx, host); !st) return Fail(st.error());
    auto prompt = [io](std::string_view text) { return io->PromptPassword(text); };
    if (auto st = cm->SetPrivilege(ctx, host, config::connection_manager::Privilege::DravinctlGroup, prompt); !st) {
      // A host without dravinctl is not a failure: it answers with an empty list, so a scan counts
      // it as listed and goes on.
      if (st.error().As<config::connection_manager::ErrDravinctlNotInstalled>()) return std::vector<Node>{};
      return Fail(st.error());
    }
    auto runner = cm->HostRunner(host);
    if (!runner) return Fail(runner.error());
    system::RunnerContextFs fs(*runner);
    auto [paths, st] = system::DravinctlConfig(ctx, fs, *runner, *host, cm->DravinctlPaths());
    if (!st) return Fail(Wrap(st.error(), "could not resolve dravinctl paths"));
    auto client = dravinctl::client::Client::New(*runner, {paths.BinaryPath, paths.ConfigPath},
                                                 [io](const std::vector<std::string>& s) { io->Hide(s); });
    auto records = client.ListNodes(ctx);
    if (!records) return Fail(records.error());
    std::vector<Node> out;
    out.reserve(records->size());
    for (const auto& r : *records) {
      // Host stays null here; updateSessionCache sets it when it merges the records.
      out.push_back(Node{r.DravinID, r.Role, r.Port, r.ProcessState, r.IsConnectable, r.Version, r.RecoveryState,
                         r.AvailabilityGroup, r.BindAddress, r.NodeID, nullptr});
    }
    return out;
  };
}

}  // namespace rigkit::cluster
