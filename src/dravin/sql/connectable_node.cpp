/*
 * Hands out a shared pool and replaces the cached one only when its ping fails; callers still
 * holding the old pool keep a closed one.
 */
#include "dravin/sql/connectable_node.h"

namespace rigkit::dravin::sql {

Result<std::shared_ptr<Queryable>> ConnectableNode::Connect(const Context& ctx) {
  if (pool_ && !pool_->Ping(ctx)) {
    pool_->Close();
    pool_.reset();
  }
  if (!pool_) {
    auto pool = ConnectionPool(*logger_, info_);
    if (!pool) return Fail(pool.error());
    pool_ = std::move(*pool);
  }
  return std::shared_ptr<Queryable>(pool_);
}

}  // namespace rigkit::dravin::sql
