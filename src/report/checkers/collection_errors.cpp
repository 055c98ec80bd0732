/*
 * Turns the error text stored for each host at collection time into results, and wraps that check
 * as a catalogue entry.
 */
#include "report/checkers/collection_errors.h"

#include <fmt/core.h>

#include "report/collectors/catalogue.h"
#include "report/schema/report_reader.h"
#include "util/textwrap/textwrap.h"

namespace rigkit::report::checkers {

namespace {

std::vector<check::Result> checkCollectionErrors(schema::ReportReader& report) {
  std::vector<check::Result> out;
  for (const auto& host : report.Hosts()) {
    auto text = collectors::CollectionErrorsReader(report, host);
    // Failing to read the text is only a Warning, since it does not show that the collection
    // failed.
    if (!text) {
      out.push_back({check::Status::Warning,
                     fmt::format("Failed to read report for host {}: {}", host, text.error().What())});
      continue;
    }
    // Empty text means no error was recorded, so the host adds no result.
    if (text->empty()) continue;
    out.push_back({check::Status::Failure, fmt::format("Collection failure on host {}", host)});
    out.push_back({check::Status::Note, "Error message:\n" + util::textwrap::Indent(*text, "\t")});
  }
  return out;
}

}  // namespace

Checker CollectionErrorsChecker() {
  // The fields are given by position, so `true` is the pre-install flag.
  return Checker{collectors::ids::CollectionErrors, "Checks for errors that occurred during distributed collection",
                 true, checkCollectionErrors};
}

}  // namespace rigkit::report::checkers
