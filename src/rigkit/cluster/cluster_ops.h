// Starting and stopping many nodes, role by role and, within a role, on all
// hosts at once: leaves first and the master aggregator last on the way up,
// the master aggregator first on the way down. Progress lines go to the
// operator in the human format only, so the returned error alone carries the
// outcome in JSON.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rigkit/cluster/snapshot.h"
#include "rigkit/system/host.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::io {
class API;
}
namespace rigkit::config::connection_manager {
class ConnectionManager;
}
namespace rigkit::dravinctl::client {
class Client;
}

namespace rigkit::cluster {

using HostNodes = std::map<system::HostPtr, std::vector<std::string>>;

// The callers have connected every host of the map and raised it to the
// privilege starting and stopping needs; only the hosts' connections are
// taken here. Returns an error naming every host that failed; the roles
// after a failing one are left untouched and nothing is undone.
[[nodiscard]] Status StartCluster(const Context& ctx, const std::shared_ptr<io::API>& io,
                                  config::connection_manager::ConnectionManager& cm, const RoleMap& roleMap,
                                  int parallelism, bool disableAutoRestart, const std::string& suiteVersion,
                                  bool forUpgrade);

[[nodiscard]] Status StopCluster(const Context& ctx, const std::shared_ptr<io::API>& io,
                                 config::connection_manager::ConnectionManager& cm, const RoleMap& roleMap,
                                 int parallelism);

// Polls every host at once and then once a second until all its given nodes
// accept connections, up to `parallelism` hosts at a time within a poll. Ends with
// the context's error once the context is done, and with an error when a
// host no longer lists one of its nodes (the first such host in map order).
[[nodiscard]] Status WaitForNodesConnectable(const Context& ctx, config::connection_manager::ConnectionManager& cm,
                                             const HostNodes& nodes, int parallelism = 1);

// Servers before 7.0.6 must not carry the suite-version key, so it is removed
// from the nodes about to start; newer servers get the suite's version
// stamped during an upgrade and are left alone otherwise.
[[nodiscard]] Status WriteRigkitVersionToCnf(const Context& ctx, const dravinctl::client::Client& client,
                                             const std::vector<std::string>& dravinIDs,
                                             const std::string& suiteVersion, bool forUpgrade);

}  // namespace rigkit::cluster
