/*
 * Counts free units under one mutex, with waiters in Acquire woken by Release.
 */
#include "ssh/semaphore.h"

namespace rigkit::ssh {

Status Semaphore::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  // A free unit is taken even when the context has already ended.
  if (!cv_.wait(lock, ctx.Token(), [&] { return free_ > 0; })) {
    auto st = ctx.Err();
    return st ? Fail(Error("context ended")) : st;
  }
  --free_;
  return Ok();
}

bool Semaphore::TryAcquire(int n) {
  std::lock_guard lock(mu_);
  if (free_ < n) return false;
  free_ -= n;
  return true;
}

void Semaphore::Release(int n) {
  {
    std::lock_guard lock(mu_);
    free_ += n;
  }
  // Several units may have come back, enough for several waiters.
  cv_.notify_all();
}

int Semaphore::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

}  // namespace rigkit::ssh
