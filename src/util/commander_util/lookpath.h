// Program look-up and environment reads that work through any runner, and
// so on whatever host the runner reaches.
#pragma once

#include <string>

#include "util/commander/commander.h"

namespace rigkit::util::commander_util {

// The path of an executable program as the host behind `exec` finds it:
// a name with "/" is checked with `test -f P -a -x P`; a bare name is asked
// of `which` when the host has it, else searched along the host's PATH.
// The error carries ProgramNotFound only when the host itself said no.
[[nodiscard]] Result<std::string> CmdLookPath(const Context& ctx, const commander::Commander& exec,
                                              const std::string& file);

// The detail of a look-up that ran to its end and found no such program.
// A look-up cut short by its context, by the transport (ssh's own 255) or
// by a probe that could not run says nothing about the program, so it
// never carries this: callers that take a failure for an absence ask for it.
struct ProgramNotFound {};

// Whether `err` is a look-up's answer that the program is not there.
[[nodiscard]] bool IsProgramNotFound(const Error& err);

// Whether a command that failed ran to its end and answered "no" (exit
// status 1, as `test`, `which`, `readlink` and the package tools' queries
// do), under a context that still runs. Any other failure may be the
// transport's, the context's or the program's trouble, and is no answer.
[[nodiscard]] bool AnsweredNo(const Context& ctx, const commander::ExitResult& result);

// The value of an environment variable on the host behind `exec`.
[[nodiscard]] Result<std::string> CmdPrintenv(const Context& ctx, const commander::Commander& exec,
                                              const std::string& key);

}  // namespace rigkit::util::commander_util
