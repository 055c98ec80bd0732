// Stops the program for a programming error that must not go on (not for
// anything an operator or a host can cause: those are returned as errors).
#pragma once

#include <string_view>

namespace rigkit::util {

// Prints the message and a newline on standard error and aborts.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace rigkit::util
