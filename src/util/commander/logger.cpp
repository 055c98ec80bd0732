/*
 * Wraps each command of the next runner so that its start and its end are reported to a log
 * function. Start notes the clock just before forwarding and Wait measures from that mark, so the
 * logged duration is meaningful only after Start.
 */
#include "util/commander/logger.h"

#include <fmt/core.h>

#include "util/commander/text.h"
#include "util/shell_quote.h"

namespace rigkit::util::commander {

CommanderMiddleware Logger(LogFunc logf) {
  return [logf](Commander next) -> Commander {
    return [logf, next](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
      return std::make_unique<LoggingCmd>(next(ctx, program, args), logf);
    };
  };
}

std::string LoggingCmd::Text() const {
  CmdInfo info = Info();
  return util::PrettyPrintCmd(info.path, MaskedArgs(info.args));
}

Result<Pid> LoggingCmd::Start() {
  logf_(fmt::format("Running command `{}`", Text()));
  started_ = std::chrono::steady_clock::now();
  return ForwardingCmd::Start();
}

ExitResult LoggingCmd::Wait() {
  ExitResult r = ForwardingCmd::Wait();
  auto elapsed = std::chrono::steady_clock::now() - started_;
  std::string outcome = r.ok() ? std::string("took") : fmt::format("failed with exit code {} in", r.code);
  logf_(fmt::format("Command `{}` {} {}", Text(), outcome,
                    FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
  return r;
}

// Goes through this class's own Start and Wait, not the inner Run, so both messages are logged; a
// failed start returns code -1 without the closing one.
ExitResult LoggingCmd::Run() {
  auto pid = Start();
  if (!pid) return {-1, Fail(pid.error())};
  return Wait();
}

}  // namespace rigkit::util::commander
