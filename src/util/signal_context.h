// A context that ends when a signal arrives.
#pragma once

#include <initializer_list>
#include <utility>

#include "util/context.h"

namespace rigkit::util {

// A child of `parent` that ends when the parent ends or one of `signals`
// arrives. The signals are caught only until then: once the first one has
// been handled (or the parent has ended) their previous disposition is back,
// so a second interrupt gets the system's default action and ends the
// program at once.
[[nodiscard]] Context SignalContext(const Context& parent, std::initializer_list<int> signals);

// Returns once every signal caught so far has ended the contexts it ends.
// A signal sent to a process group reaches the program and its children at
// once; a child's end seen after this never comes before the program's own
// contexts know of the signal.
void SettleCaughtSignals();

// For a clean-up or undo that must still run after the interrupt that ended
// `parent`: a context with the parent's clock but not its end, bounded by
// `limit` and ended by the next interrupt. Call the returned function when
// the clean-up is over; it ends the interrupt handling with it.
[[nodiscard]] std::pair<Context, CancelFunc> CleanupContext(const Context& parent, Context::Clock::duration limit);

}  // namespace rigkit::util
