// The one way the suite gets a dravinctl client for a registered host at a
// given privilege, and the handle through which SQL reaches one node: each
// statement is one `dravinctl query` run on the node's host.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "dravinctl/client/client.h"
#include "dravinctl/outputv1/query.h"
#include "rigkit/cluster/node.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/system/host.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::config {
struct Env;
}
namespace rigkit::io {
class API;
}
namespace rigkit::system::connection {
class Connection;
}

namespace rigkit::host_connector {

using config::connection_manager::Privilege;

// A node and the client of its host. Owns nothing: the SSH master and the
// sudo state belong to the environment's connection manager. Cheap to copy.
struct NodeConnector {
  std::string DravinID;
  std::shared_ptr<const dravinctl::client::Client> Ctl;

  // Runs one statement on the node; the client's errors come back as they are.
  [[nodiscard]] Result<dravinctl::outputv1::Query> Query(const Context& ctx, const std::string& sql) const;
  // The same, bounded per row by `rowTimeout` on the node's side.
  [[nodiscard]] Result<dravinctl::outputv1::Query> QueryWithTimeout(const Context& ctx, const std::string& sql,
                                                                    std::chrono::nanoseconds rowTimeout) const;
};

// Connects the host, raises it to `level` (asking the operator for a sudo
// password when needed) and makes a client over the connection obtained
// afterwards, so the client runs with the raised rights.
[[nodiscard]] Result<dravinctl::client::Client> ConnectPrivilegeClient(const Context& ctx, config::Env& env,
                                                                       const system::HostPtr& host, Privilege level);

// A client over a connection already held: resolves where dravinctl and its
// configuration live on the host ("could not resolve dravinctl paths" on
// failure). Secrets the client handles are registered with `io`.
[[nodiscard]] Result<dravinctl::client::Client> ClientForConnection(
    const Context& ctx, const std::shared_ptr<io::API>& io, const system::HostPtr& host,
    const std::shared_ptr<system::connection::Connection>& conn, system::DravinctlPathsMemo* paths = nullptr);

// A connector for a node of the snapshot, its host raised to the dravinctl
// group.
[[nodiscard]] Result<NodeConnector> NewNodeConnector(const Context& ctx, config::Env& env, const cluster::Node& node);

// A connector for the cluster's one master aggregator.
[[nodiscard]] Result<NodeConnector> NewMasterConnector(const Context& ctx, config::Env& env, Privilege level);

}  // namespace rigkit::host_connector
