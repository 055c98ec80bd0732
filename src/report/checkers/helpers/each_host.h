// The walk most checkers make: one reading per host, in host order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/check/result.h"
#include "report/checkers/helpers/helpers.h"
#include "report/schema/report_reader.h"

namespace rigkit::report::checkers::helpers {

// Reads `resource` of every host with `read`: a host whose reading fails
// gets its "unavailable" Warning and is passed over; every other host's
// value goes to `judge`.
template <class Read, class Judge>
void EachHostReading(schema::ReportReader& report, std::string_view resource, Read read,
                     std::vector<check::Result>& out, Judge judge) {
  for (const auto& host : report.Hosts()) {
    auto value = read(report, host);
    if (!value) {
      out.push_back(UnavailableForHost(resource, host, value.error()));
      continue;
    }
    judge(host, *value);
  }
}

// CheckDravinctlInstalledAndNodesExist for one host; when it answers no,
// its result is appended and the host is to be passed over.
inline bool PassesNodesGate(schema::ReportReader& report, const std::string& host, std::vector<check::Result>& out) {
  auto [passed, gate] = CheckDravinctlInstalledAndNodesExist(report, host);
  if (!passed) out.push_back(std::move(gate));
  return passed;
}

}  // namespace rigkit::report::checkers::helpers
