// Assertion hooks for the suite's internal invariants.
//
// The delivered programs do not check invariants: a false condition is
// neither reported nor stops anything, and the caller goes on with whatever
// its own code does next. The hooks take the unformatted message and its
// arguments so that a do-nothing hook costs no formatting.
#pragma once

#include <string_view>

#include <fmt/core.h>

namespace rigkit::util::invariant {

// Does nothing, whatever the condition.
void Invariant(bool cond, std::string_view format, fmt::format_args args);

// Does nothing, whatever the two conditions (which should agree).
void InvariantIff(bool a, bool b, std::string_view format, fmt::format_args args);

}  // namespace rigkit::util::invariant
