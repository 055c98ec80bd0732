// Counts commands running at one moment, for tests that check how much of
// the work runs in parallel.
#pragma once

#include <atomic>

#include "util/commander/commander.h"

namespace rigkit::testing {

// How many commands run now, and the most that ever ran at one moment.
struct RunningCount {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};

  void Enter();
  void Leave() { --now; }
};

// A command counted in `count` from its start until its wait returns.
class CountedCmd : public util::commander::ForwardingCmd {
 public:
  CountedCmd(util::commander::CmdPtr inner, RunningCount* count)
      : ForwardingCmd(std::move(inner)), count_(count) {}
  Result<util::commander::Pid> Start() override;
  util::commander::ExitResult Wait() override;

 private:
  RunningCount* count_;
};

}  // namespace rigkit::testing
