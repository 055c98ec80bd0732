// The processlist checkers: blocked, long-running, queued and lingering
// killed queries, running ALTER or TRUNCATE statements and running backups,
// each quoting its processlist row.
#pragma once

#include "report/checkers/catalogue.h"

namespace rigkit::report::checkers {

// Enters the checkers.
void RegisterProcesslistCheckers(Index& index);

}  // namespace rigkit::report::checkers
