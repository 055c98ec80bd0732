#include "rigkit-config/cmd/describe_host.h"

namespace rigkit::rigkit_config::cmd {

DravinctlPathResolver DefaultDravinctlPathResolver() {
  return [](config::Env&, const system::HostPtr&) -> std::pair<ResolvedDravinctlPaths, Status> {
    return {{}, Fail(Errorf("dravinctl path resolution is not available in this build"))};
  };
}

}  // namespace rigkit::rigkit_config::cmd
