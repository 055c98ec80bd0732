/*
 * Supplies the shared wording and the shared preconditions of the checkers. The UnavailableFor
 * overloads reduce their detail to text and meet in one formatter, so the warnings read alike. The
 * gates build on each other: the nodes gate runs the dravinctl gate first, and GetMaster uses the
 * latter on each host before reading its nodes.
 */
#include "report/checkers/helpers/helpers.h"

#include <fmt/core.h>

#include "report/collectors/nodes.h"
#include "report/schema/report_reader.h"
#include "rigkit/config/doc_links.h"

namespace rigkit::report::checkers::helpers {

using check::Status;

// Fields print in the order given, separated by one space: a=1 and b=2 give "{a:1 b:2}", and an
// empty list gives "{}".
std::string RecordText(std::initializer_list<Field> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += " ";
    first = false;
    out += f.Name + ":" + f.Value;
  }
  return out + "}";
}

std::string DocumentationLink(std::string_view topic) {
  return fmt::format("{}/dravin-report-redir/{}", config::doclinks::kSite, topic);
}

void AppendDocumentationNoteOnFailure(std::vector<check::Result>& results, std::string_view topic) {
  for (const auto& r : results) {
    if (r.Status == Status::Failure) {
      // Appending can invalidate the loop's iterators, so the function must return right after it.
      // This also limits the link to one however many Failures there are.
      results.push_back({Status::Note, DocumentationLink(topic)});
      return;
    }
  }
}

namespace {

// `where` is the word "host" or "node" and `place` the name that follows it, as in "nodes
// unavailable on host h1: ...".
check::Result unavailable(std::string_view where, std::string_view resource, std::string_view place,
                          std::string_view detail) {
  return {Status::Warning, fmt::format("{} unavailable on {} {}: {}", resource, where, place, detail)};
}

}  // namespace

check::Result UnavailableForHost(std::string_view resource, std::string_view host, const Error& detail) {
  return unavailable("host", resource, host, detail.What());
}
check::Result UnavailableForHost(std::string_view resource, std::string_view host, std::string_view value) {
  return unavailable("host", resource, host, value);
}
check::Result UnavailableForHost(std::string_view resource, std::string_view host, std::nullptr_t) {
  return unavailable("host", resource, host, "<nil>");
}
check::Result UnavailableForNode(std::string_view resource, std::string_view node, const Error& detail) {
  return unavailable("node", resource, node, detail.What());
}
check::Result UnavailableForNode(std::string_view resource, std::string_view node, std::string_view value) {
  return unavailable("node", resource, node, value);
}
check::Result UnavailableForNode(std::string_view resource, std::string_view node, std::nullptr_t) {
  return unavailable("node", resource, node, "<nil>");
}

// The result in the pair has meaning only when the flag is false; on success it is a default value
// that callers must not report.
std::pair<bool, check::Result> CheckDravinctlInstalled(schema::ReportReader& report, const std::string& host) {
  auto installed = collectors::IsDravinctlInstalled(report, host);
  if (!installed) {
    return {false,
            {Status::Failure, fmt::format("Failed to detect whether dravinctl is install on host {}: {}", host,
                                          installed.error().What())}};
  }
  if (*installed) return {true, {}};
  return {false, {Status::SkipHost, fmt::format("Skipping check on host {} because dravinctl is not installed", host)}};
}

std::pair<bool, check::Result> CheckDravinctlInstalledAndNodesExist(schema::ReportReader& report,
                                                                    const std::string& host) {
  auto gate = CheckDravinctlInstalled(report, host);
  // Passes the first gate's answer on unchanged, so nodes are read only where dravinctl is known
  // to be installed.
  if (!gate.first) return gate;
  auto nodes = collectors::NodesReader(report, host);
  if (!nodes) {
    return {false, {Status::Failure, fmt::format("Failed to get information about nodes on host {}: {}", host,
                                                 nodes.error().What())}};
  }
  if (nodes->empty()) {
    return {false, {Status::SkipHost, fmt::format("Skipping check on host {} because there are no Dravin nodes", host)}};
  }
  return {true, {}};
}

// Scans all hosts before deciding, because a second master may sit on the last one. Problems with
// a host or node are recorded and the scan continues; DravinID and Host are filled in only when
// the count is exactly one, so callers test DravinID for emptiness.
Master GetMaster(schema::ReportReader& report) {
  Master m;
  std::vector<std::pair<std::string, std::string>> masters;  // identifier, host
  for (const auto& host : report.Hosts()) {
    auto gate = CheckDravinctlInstalled(report, host);
    if (!gate.first) {
      m.Results.push_back(gate.second);
      continue;
    }
    auto nodes = collectors::NodesReader(report, host);
    if (!nodes) {
      m.Results.push_back(UnavailableForHost("nodes", host, nodes.error()));
      continue;
    }
    for (const auto& n : *nodes) {
      if (!n.Err.empty()) {
        m.Results.push_back(UnavailableForNode("nodes", n.DravinID, std::string_view(n.Err)));
        continue;
      }
      // Props may be null, so it is tested before the role is read; a node without it is passed
      // over with no result.
      if (n.Props && n.Props->Role == dravin::role::Role::Master) masters.emplace_back(n.DravinID, host);
    }
  }
  if (masters.size() == 1) {
    m.DravinID = masters[0].first;
    m.Host = masters[0].second;
    return m;
  }
  if (masters.empty()) {
    m.Results.push_back({Status::Skip, "Skipping check because report contains no master aggregator"});
    return m;
  }
  std::string ids;
  // The separator depends on whether anything was added before, so masters A and B print as "A,
  // B".
  for (const auto& [id, _] : masters) ids += (ids.empty() ? "" : ", ") + id;
  m.Results.push_back({Status::Failure, "report contains more than one master aggregator: nodes " + ids});
  return m;
}

}  // namespace rigkit::report::checkers::helpers
