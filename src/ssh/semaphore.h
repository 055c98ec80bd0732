// The per-host session semaphore: bounds the commands running over one
// control master at once.
#pragma once

#include <condition_variable>
#include <mutex>

#include "util/context.h"
#include "util/error.h"

namespace rigkit::ssh {

class Semaphore {
 public:
  explicit Semaphore(int units) : free_(units) {}

  // Takes one unit, waiting until one is free or the context ends (then the
  // context's error).
  [[nodiscard]] Status Acquire(const Context& ctx);
  // Takes n units at once when that many are free, without waiting.
  bool TryAcquire(int n);
  void Release(int n = 1);
  int Free() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
};

}  // namespace rigkit::ssh
