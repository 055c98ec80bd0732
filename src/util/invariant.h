// The one place through which the suite states its internal invariants.
//
//   util::Invariant(lock_ == nullptr, "lock is already acquired");
//   util::InvariantIff(a.empty(), b.empty(), "{} and {} disagree", x, y);
//
// The calls go through replaceable hooks, bound to the do-nothing hooks of
// util/invariant, so in the delivered programs execution always continues
// after them. Program errors that must stop the program are not invariants:
// they call util::Fatal (util/fatal.h) with their own message.
#pragma once

#include <string_view>

#include <fmt/core.h>

namespace rigkit::util {

using InvariantFn = void (*)(bool cond, std::string_view format, fmt::format_args args);
using InvariantIffFn = void (*)(bool a, bool b, std::string_view format, fmt::format_args args);

// The hooks every invariant goes through; nothing in the programs rebinds them.
extern InvariantFn InvariantHook;
extern InvariantIffFn InvariantIffHook;

template <class... Args>
void Invariant(bool cond, fmt::format_string<Args...> format, const Args&... args) {
  fmt::string_view f = format;
  InvariantHook(cond, {f.data(), f.size()}, fmt::make_format_args(args...));
}

template <class... Args>
void InvariantIff(bool a, bool b, fmt::format_string<Args...> format, const Args&... args) {
  fmt::string_view f = format;
  InvariantIffHook(a, b, {f.data(), f.size()}, fmt::make_format_args(args...));
}

}  // namespace rigkit::util
