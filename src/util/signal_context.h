// A context that ends when a signal arrives.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "util/context.h"

namespace rigkit::util {

// A child of `parent` that ends when the parent ends or one of `signals`
// arrives. The signals are caught only until then: once the first one has
// been handled (or the parent has ended) their previous disposition is back,
// so a second interrupt gets the system's default action and ends the
// program at once, unless EndOnUntakenInterrupt holds it.
[[nodiscard]] Context SignalContext(const Context& parent, std::initializer_list<int> signals);

// The signals that interrupt a run: the operator's Ctrl-C (SIGINT), the
// request to end of `kill`, `timeout` and service managers (SIGTERM), and
// the terminal's hangup (SIGHUP). An interrupt or a hangup that was ignored
// when the program started (a script's background job, nohup) is not one
// of them and stays ignored.
[[nodiscard]] std::vector<int> InterruptSignals();

// A child of `parent` that ends on the first of the interrupt signals.
[[nodiscard]] Context InterruptContext(const Context& parent);

// From this call on the interrupt signals stay caught: one that no context
// takes (a second interrupt while no clean-up runs) runs `last`, then ends
// the program with that signal's default action, so that its exit status
// is the interrupt's. `last` runs outside signal context, on a thread of
// its own, while the program's other threads go on; it must not wait for
// them. An empty `last` ends this and gives the signals back.
void EndOnUntakenInterrupt(std::function<void()> last);

// Whether `sig` was ignored when the suite began to catch it: the suite's
// children keep it ignored, as they would have got it from the operator.
// Async-signal-safe.
[[nodiscard]] bool CaughtOverIgnored(int sig);

// Whether a clean-up context (below) is still taking interrupts. Which
// commands are a clean-up's, and so start outside the terminal's foreground
// process group, each command knows by its own context (Context::InCleanup).
[[nodiscard]] bool CleanupRunning();

// Returns once every signal caught so far has ended the contexts it ends.
// A signal sent to a process group reaches the program and its children at
// once; a child's end seen after this never comes before the program's own
// contexts know of the signal.
void SettleCaughtSignals();

// For a clean-up or undo that must still run after the interrupt that ended
// `parent`: a context with the parent's clock but not its end, bounded by
// `limit` and ended by the next interrupt signal. Call the returned function when
// the clean-up is over; it ends the interrupt handling with it.
[[nodiscard]] std::pair<Context, CancelFunc> CleanupContext(const Context& parent, Context::Clock::duration limit);

// For a short step that makes something a clean-up must remove (a run's
// directory, a temporary file on a host): the step runs to its end though
// `parent` ends meanwhile. A step cut short on its way may still be carried
// out by the host after the clean-up has looked, and what it makes then
// stays unnamed; run to its end, the clean-up that follows finds it. Its
// commands start outside the terminal's foreground group, as a clean-up's
// do, so the operator's Ctrl-C does not kill them where they stand. `limit`
// bounds it, and once `parent` has ended the next interrupt ends it, as it
// ends a clean-up. Start it only while `parent` runs; once the step is over,
// Cut() says whether its own end came first, so that what it made may stay.
class WholeStep {
 public:
  WholeStep(const Context& parent, Context::Clock::duration limit);
  ~WholeStep();
  WholeStep(const WholeStep&) = delete;
  WholeStep& operator=(const WholeStep&) = delete;

  [[nodiscard]] const Context& Ctx() const { return ctx_; }
  [[nodiscard]] bool Cut() const { return ctx_.Done(); }

 private:
  WholeStep(const Context& parent, std::pair<Context, CancelFunc> bounded);

  Context bounded_;
  CancelFunc endBounded_;
  Context ctx_;
  std::optional<std::stop_callback<std::function<void()>>> onParentEnd_;
};

}  // namespace rigkit::util
