// A host registry kept in memory, for environments that need registered
// hosts but no state file.
#pragma once

#include "rigkit/config/state_store.h"

namespace rigkit::testing {

class MemState final : public config::StateStore {
 public:
  explicit MemState(system::HostList hosts) : hosts_(std::move(hosts)) {}
  const system::HostList& Read() const override { return hosts_; }
  Status Transaction(const Context& ctx, const config::TransactionFunc& fn) override;

 private:
  system::HostList hosts_;
};

}  // namespace rigkit::testing
