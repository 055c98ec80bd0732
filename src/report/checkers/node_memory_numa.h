// Checkers of how each host's nodes use memory: the server's memory limits
// against each other and against the host, the allocator's active memory,
// and the binding of leaves to NUMA nodes.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "report/checkers/catalogue.h"
#include "report/schema/collector_output.h"

namespace rigkit::report::checkers {

// mallocActiveMemory, maxMemorySettings and numaConfiguration; none is
// valid for a pre-installation report.
std::vector<Checker> NodeMemoryNumaCheckers();

// The cpunodebind and membind values of the node's numactl.cnf.
[[nodiscard]] rigkit::Result<std::pair<std::string, std::string>> numaBindings(
    const std::map<std::string, schema::FileInfo>& configs, const std::string& dravinID);

}  // namespace rigkit::report::checkers
