// Checkers of each host's processor, kernel and kernel settings: CPU
// features and models, kernel versions, transparent huge pages, memory
// overcommit, vm.min_free_kbytes, vm.max_map_count and the open-files limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report/checkers/catalogue.h"

namespace rigkit::report::checkers {

// The eight checkers, all valid for a pre-installation report.
std::vector<Checker> HostCpuKernelCheckers();

// The node test of cpuFeatures for a host without AVX2: nodes that use AVX2
// on a server version whose LOAD DATA compiles depend on it.
std::vector<check::Result> checkLoadDataCompile(schema::ReportReader& report, const std::string& host);

// The option in brackets of a transparent huge page setting.
[[nodiscard]] Result<std::string> parseTransparentHugepage(std::string_view text);
// The open-files limit of `ulimit -a` output, as bash or dash print it.
[[nodiscard]] Result<std::int64_t> parseUlimitForOpenFiles(std::string_view text);

}  // namespace rigkit::report::checkers
