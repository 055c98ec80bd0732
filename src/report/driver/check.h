// Running the selected checkers over a report: one result line and the
// findings of each checker, and a summary error when any of them failed.
#pragma once

#include <map>
#include <string>

#include "report/check/result.h"
#include "report/checkers/catalogue.h"
#include "report/driver/driver_env.h"
#include "util/error.h"

namespace rigkit::report::schema {
class Registry;
class ReportReader;
}  // namespace rigkit::report::schema

namespace rigkit::report::driver {

// The checker's identifier, dots up to column 46, and the status's tag:
// "diskUsage ..... [PASS]".
std::string ResultLine(const std::string& id, check::Status status);

// "%d %s" per status that occurred, the most severe first, joined by ", ".
// Statuses sharing a tag stay separate entries.
std::string FormatStatsMap(const std::map<check::Status, int>& counts);

// Fails with "Some checks failed: " and the summary when a checker ended
// with Failure or Error. Every message is masked before it is printed. An
// output operation that fails throws OutputError.
[[nodiscard]] Status Check(Env& env, const schema::Registry& registry, const checkers::Index& index,
                           schema::ReportReader& report, bool showSkips);

}  // namespace rigkit::report::driver
