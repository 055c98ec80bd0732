// Helpers almost every checker uses: the warnings for data that cannot be
// read, the gates that pass over hosts without dravinctl or without nodes,
// and the search for the master aggregator.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "report/check/result.h"
#include "util/error.h"

namespace rigkit::report::schema {
class ReportReader;
}

namespace rigkit::report::checkers::helpers {

// The printed form of a record with its field names: "{Name:value ...}".
struct Field {
  std::string Name;
  std::string Value;
};
std::string RecordText(std::initializer_list<Field> fields);

// A Warning "%s unavailable on host %s: %s". The detail is an error (its
// text), a value already printed (a text prints as itself, a record as
// RecordText), or none ("<nil>").
check::Result UnavailableForHost(std::string_view resource, std::string_view host, const Error& detail);
check::Result UnavailableForHost(std::string_view resource, std::string_view host, std::string_view value);
check::Result UnavailableForHost(std::string_view resource, std::string_view host, std::nullptr_t);
// The same for a node: "%s unavailable on node %s: %s".
check::Result UnavailableForNode(std::string_view resource, std::string_view node, const Error& detail);
check::Result UnavailableForNode(std::string_view resource, std::string_view node, std::string_view value);
check::Result UnavailableForNode(std::string_view resource, std::string_view node, std::nullptr_t);

// Whether the host has dravinctl; when not, the result to report (a
// Failure when that cannot be read, else a SkipHost).
std::pair<bool, check::Result> CheckDravinctlInstalled(schema::ReportReader& report, const std::string& host);
// The same, and whether the host has nodes.
std::pair<bool, check::Result> CheckDravinctlInstalledAndNodesExist(schema::ReportReader& report,
                                                                    const std::string& host);

// A page of the documentation site about a finding:
// "<site>/dravin-report-redir/<topic>".
std::string DocumentationLink(std::string_view topic);
// Appends the link as a Note when the results hold a Failure.
void AppendDocumentationNoteOnFailure(std::vector<check::Result>& results, std::string_view topic);

struct Master {
  std::string DravinID;  // empty unless exactly one master was found
  std::string Host;
  std::vector<check::Result> Results;
};
// The one master aggregator of the report, with the results met on the way.
Master GetMaster(schema::ReportReader& report);

}  // namespace rigkit::report::checkers::helpers
