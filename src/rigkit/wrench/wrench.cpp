/*
 * Keeps one process-wide set of enabled names behind a mutex and answers whether a named point
 * fires. Init replaces the set, Wrenched tests the conditions and then the set, and HoldFor relies
 * on Wrenched before it prompts.
 */
#include "rigkit/wrench/wrench.h"

#include <mutex>

#include <fmt/core.h>

#include "io/api.h"
#include "util/string_set.h"

namespace rigkit::wrench {

namespace {

struct State {
  std::mutex mu;
  io::API* io = nullptr;
  util::StringSet enabled;
};

State& state() {
  static State s;
  return s;
}

// An empty list holds, so a point without conditions depends on its name alone.
bool allHold(std::initializer_list<bool> conditions) {
  for (bool c : conditions) {
    if (!c) return false;
  }
  return true;
}

}  // namespace

void Init(io::API* io, const std::vector<std::string>& names) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.io = io;
    s.enabled = util::StringSet();
    for (const auto& n : names) s.enabled.Add(n);
  }
  if (io == nullptr) return;
  for (const auto& n : names) io->Debugf("--------- SETTING WRENCH {} ---------", n);
}

bool Wrenched(Wrench name, std::initializer_list<bool> conditions) {
  if (!allHold(conditions)) return false;
  State& s = state();
  io::API* io = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (!s.enabled.Has(name)) return false;
    // Copied out so that logging runs after the mutex is released.
    io = s.io;
  }
  if (io != nullptr) io->Debugf("------------ WRENCHED {} ------------", name);
  return true;
}

void HoldFor(Wrench name, std::initializer_list<bool> conditions) {
  if (!allHold(conditions) || !Wrenched(name)) return;
  io::API* io = nullptr;
  {
    // Wrenched has released this non-recursive mutex by now; it is released again before Confirm,
    // so a waiting prompt does not block other callers.
    std::lock_guard lock(state().mu);
    io = state().io;
  }
  if (io == nullptr) return;
  // The answer does not matter: the question only gives the operator time.
  [[maybe_unused]] auto answer = io->Confirm(fmt::format("HOLDING WRENCH FOR {}", name), true);
}

}  // namespace rigkit::wrench
