// The host registry as the environment holds it.
#pragma once

#include <functional>

#include "rigkit/system/host.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::config {

using TransactionFunc = std::function<Result<system::HostList>(const system::HostList&)>;

class StateStore {
 public:
  virtual ~StateStore() = default;
  // The registered hosts; callers treat the list as read-only.
  virtual const system::HostList& Read() const = 0;
  // Replaces the host list by what `fn` returns and writes the state file;
  // a wait for another program's change ends when `ctx` ends.
  [[nodiscard]] virtual Status Transaction(const Context& ctx, const TransactionFunc& fn) = 0;
};

}  // namespace rigkit::config
