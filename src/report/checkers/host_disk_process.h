// Checkers that judge each host on its own: defunct server processes,
// configuration-management agents, full file systems, node directories on
// unsupported file systems, out-of-memory kills and solid-state disks.
#pragma once

#include <vector>

#include "report/checkers/catalogue.h"

namespace rigkit::report::checkers {

// defunctProcesses, diskUsage, filesystemType, orchestratorProcesses,
// outOfMemory and validateSsd.
std::vector<Checker> HostDiskProcessCheckers();

}  // namespace rigkit::report::checkers
