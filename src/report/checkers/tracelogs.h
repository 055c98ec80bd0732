// Checkers of what the nodes wrote about themselves: known warnings and
// errors in each node's trace-log tail, and every crash stack file.
#pragma once

#include <vector>

#include "report/checkers/catalogue.h"

namespace rigkit::util {
class Clock;
}

namespace rigkit::report::checkers {

// delayedThreadLaunches, detectCrashStackTraces,
// failedBackgroundThreadAllocations, failedCodegen, readyQueueSaturated,
// tracelogOOD and tracelogOOM. `clock` gives failedCodegen its today for a
// tail whose last line carries no date; it must outlive the checkers.
std::vector<Checker> TracelogCheckers(const util::Clock& clock);

}  // namespace rigkit::report::checkers
