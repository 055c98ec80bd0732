/*
 * Swaps the in-memory host list for a callback's result, or returns the callback's error.
 */
#include "support/mem_state.h"

namespace rigkit::testing {

Status MemState::Transaction(const Context&, const config::TransactionFunc& fn) {
  auto next = fn(hosts_);
  if (!next) return Fail(next.error());
  hosts_ = std::move(*next);
  return Ok();
}

}  // namespace rigkit::testing
