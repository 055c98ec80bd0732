// The walk most checkers make: one reading per host, in host order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

// One reading of a host: `read(report, host)`, whose failure is named by
// `resource` in the host's "unavailable" Warning.
template <class Read>
struct HostReading {
  std::string_view resource;
  Read read;
};

template <class Read>
HostReading<Read> Reading(std::string_view resource, Read read) {
  return HostReading<Read>{resource, std::move(read)};
}

// The opening most checkers of a host's nodes share: the nodes gate, then
// each of `readings` in the order given. The first reading that fails gets
// its "unavailable" Warning and the host is passed over without the
// readings after it; otherwise `judge(host, value...)` sees every value in
// that order.
template <class... Read, class Judge>
void EachGatedHost(schema::ReportReader& report, std::vector<check::Result>& out,
                   const std::tuple<HostReading<Read>...>& readings, Judge judge) {
  for (const auto& host : report.Hosts()) {
    if (!PassesNodesGate(report, host, out)) continue;
    std::tuple<std::optional<decltype(std::declval<const Read&>()(report, host))>...> values;
    // The fold of && reads left to right and stops at the first failure.
    const bool read = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ([&] {
        const auto& reading = std::get<I>(readings);
        auto& value = std::get<I>(values);
        value.emplace(reading.read(report, host));
        if (value->has_value()) return true;
        out.push_back(UnavailableForHost(reading.resource, host, value->error()));
        return false;
      }() && ...);
    }(std::index_sequence_for<Read...>{});
    if (!read) continue;
    std::apply([&](auto&... value) { judge(host, **value...); }, values);
  }
}

}  // namespace rigkit::report::checkers::helpers
