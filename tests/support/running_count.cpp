/*
 * Start counts a command before launching it and uncounts a failed launch, Wait uncounts it after
 * returning, and a compare-and-swap loop raises the peak.
 */
#include "support/running_count.h"

namespace rigkit::testing {

void RunningCount::Enter() {
  int n = ++now;
  int p = peak.load();
  while (n > p && !peak.compare_exchange_weak(p, n)) {
  }
}

Result<util::commander::Pid> CountedCmd::Start() {
  count_->Enter();
  auto pid = ForwardingCmd::Start();
  if (!pid) count_->Leave();
  return pid;
}

util::commander::ExitResult CountedCmd::Wait() {
  auto r = ForwardingCmd::Wait();
  count_->Leave();
  return r;
}

}  // namespace rigkit::testing
