#include "io/api.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connection_manager.h"

namespace rigkit::cluster {

NodeLister DefaultNodeLister(std::shared_ptr<io::API> io,
                             std::shared_ptr<config::connection_manager::ConnectionManager> cm) {
  return [io, cm](const Context& ctx, const system::HostPtr& host) -> Result<std::vector<Node>> {
    if (auto st = cm->Connect(ctx, host); !st) return Fail(st.error());
    auto prompt = [io](std::string_view text) { return io->PromptPassword(text); };
    if (auto st = cm->SetPrivilege(ctx, host, config::connection_manager::Privilege::DravinctlGroup, prompt); !st) {
      if (st.error().As<config::connection_manager::ErrDravinctlNotInstalled>()) return std::vector<Node>{};
      return Fail(st.error());
    }
    return Fail(Error("listing nodes is not available in this build"));
  };
}

}  // namespace rigkit::cluster
