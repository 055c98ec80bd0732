// Exceptions caught where they would otherwise end the process: a work unit
// of the parallel executor that throws has no one to hand its error to, so
// it leaves it here, and the command frame fails with it once the command's
// run has returned. Errors are values in this suite; this is the net under
// that rule, for the faults that slip through it.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace rigkit::util {

// "internal error: %s" with the text of the exception being handled (call
// from a catch block only).
[[nodiscard]] std::string InternalErrorText(const std::exception_ptr& caught);

// Keeps the failure of a unit that threw, for the command that ran it.
void RecordInternalFailure(std::string text);

// The first failure kept since the last call, if any; forgets them all.
[[nodiscard]] std::optional<std::string> TakeInternalFailure();

}  // namespace rigkit::util
