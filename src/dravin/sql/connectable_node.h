// A node reached over a direct SQL connection, holding one pool that is
// checked before every reuse.
#pragma once

#include <memory>

#include "dravin/sql/connection_info.h"
#include "dravin/sql/pool.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::io {
class Logger;
}

namespace rigkit::dravin::sql {

// Used by one task at a time.
class ConnectableNode {
 public:
  // `logger` must outlive the node.
  ConnectableNode(ConnectionInfo info, io::Logger& logger) : info_(std::move(info)), logger_(&logger) {}

  // The node's pool: the cached one while it answers a ping under `ctx`,
  // else a new one (whose error is returned unchanged, nothing cached).
  [[nodiscard]] Result<std::shared_ptr<Queryable>> Connect(const Context& ctx);

  ConnectionInfo GetConnectionInfo() const { return info_; }

 private:
  ConnectionInfo info_;
  io::Logger* logger_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace rigkit::dravin::sql
