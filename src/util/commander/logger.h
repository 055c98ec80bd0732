// The logging wrapper: one line when a command starts, one when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "util/commander/commander.h"

namespace rigkit::util::commander {

// Receives one finished log message (the I/O manager's level-1 log in the
// programs).
using LogFunc = std::function<void(std::string_view message)>;

// Wraps every command of the next runner in a LoggingCmd reporting to logf.
CommanderMiddleware Logger(LogFunc logf);

// Logs "Running command `<cmd>`" before the start and "Command `<cmd>` took
// <duration>" (or "failed with exit code N in <duration>") after the wait.
class LoggingCmd : public ForwardingCmd {
 public:
  LoggingCmd(CmdPtr inner, LogFunc logf) : ForwardingCmd(std::move(inner)), logf_(std::move(logf)) {}

  Result<Pid> Start() override;
  ExitResult Wait() override;
  ExitResult Run() override;

 private:
  std::string Text() const;

  LogFunc logf_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace rigkit::util::commander
