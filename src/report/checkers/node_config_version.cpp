/*
 * Compares the configuration and version of the cluster's nodes with defaults, with recommended
 * values or with each other. Most checks go through eachNodeVariables, which turns reading
 * failures into results and calls a step per readable node; checkDravinVersions walks the node
 * records instead. A step either judges its node at once or files the label in a map that is
 * judged after the walk. checkVersionHashes goes beyond the report: it asks the release service
 * about each distinct build through officialVersionHash, which tells "not official" apart from "no
 * answer".
 */
#include "report/checkers/node_config_version.h"

#include <fmt/core.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <map>
#include <utility>

#include "report/checkers/helpers/each_host.h"
#include "report/checkers/helpers/helpers.h"
#include "report/checkers/node_variables.h"
#include "report/collectors/nodes.h"
#include "report/collectors/sql.h"
#include "report/query/https_get.h"
#include "report/schema/report_reader.h"
#include "rigkit/config/release_service.h"
#include "util/number_text.h"
#include "util/text.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using helpers::UnavailableForNode;
using Results = std::vector<Result>;
using Vars = NodeVariables;

// The walk of the six checkers over SHOW VARIABLES: the gate, the reading
// and each node's failure become results; `step` sees every other node with
// its label and variables.
template <class Step>
void eachNodeVariables(schema::ReportReader& report, Results& out, Step&& step) {
  // The helper and the steps write to the same `out`, so a node's failure stands in walk order
  // between the results of its neighbours.
  helpers::EachGatedHost(
      report, out, std::tuple{helpers::Reading("showVariables", collectors::ReadShowVariables)},
      [&](const std::string&, const auto& nodes) {
        for (const auto& [id, node] : nodes) {
          const std::string label = report.NodeInfo(id);
          // A failed node never reaches `step`, so the checks need no test for it, but it is also
          // absent from their groups.
          if (node.Err) {
            out.push_back(UnavailableForNode("showVariables", label, *node.Err));
            continue;
          }
          // A node with neither error nor variables is passed on with an empty map, so each check
          // reports the variables as missing in its own words. It is static so that the reference
          // is valid at any time.
          static const Vars none;
          step(id, label, node.Variables ? *node.Variables : none);
        }
      });
}

// Groups the nodes by the integer value, so the verdict depends on the number of distinct values.
// Two nodes at 1024000 and one at 102400 give a Failure and a note per value, the smaller value
// first.
Results checkColumnstoreSegmentRows(schema::ReportReader& report) {
  Results out;
  std::map<std::int64_t, std::vector<std::string>> groups;
  eachNodeVariables(report, out, [&](const std::string& id, const std::string& label, const Vars& vars) {
    // Gets `out` and the message for a missing variable along with the name, so an empty return
    // needs no further report here.
    auto rows = IntegerVariable(vars, "columnstore_segment_rows", "columnstore_segment_rows", id,
                                "variable `columnstore_segment_rows` does not exist in `SHOW VARIABLES` result", label,
                                out);
    if (!rows) return;
    groups[*rows].push_back(label);
  });
  // The map holds only nodes with a usable value, so it is also empty when no node could be read.
  if (groups.empty()) {
    out.push_back({Status::Note, "No Dravin nodes found"});
  } else if (groups.size() == 1) {
    out.push_back({Status::Note, fmt::format("columnstore_segment_rows = {} on all nodes", groups.begin()->first)});
  } else {
    out.push_back({Status::Failure, "Not all columnstore_segment_rows are the same"});
    for (const auto& [rows, labels] : groups) {
      out.push_back(
          {Status::Note, fmt::format("columnstore_segment_rows = {} on node(s) {}", rows, util::JoinStrings(labels, ", "))});
    }
  }
  return out;
}

// Compares the values as text, exactly: "ON" and "on" differ, as do "5" and "5.0". Expected values
// must therefore be written as the server prints them.
Results checkDefaultVariables(schema::ReportReader& report) {
  static const Vars expected{
      {"default_distributed_ddl_timeout", "180000"},
      {"internal_keepalive_count", "5"},
      {"internal_keepalive_timeout", "99"},
      {"internal_set_keepalive_on_connections", "ON"},
      {"distributed_heartbeat_timeout", "10"},
      {"heartbeat_period_ms", "150"},
      {"heartbeats_failed_before_node_failure", "200"},
      {"heartbeats_failed_before_reconnect", "67"},
  };
  Results out;
  eachNodeVariables(report, out, [&](const std::string&, const std::string& label, const Vars& vars) {
    // Walks the expected names and not the node's variables, so a missing variable is noticed and
    // others are ignored. The map gives the results of each node in name order.
    for (const auto& [name, want] : expected) {
      const std::string* value = FindVariable(vars, name);
      if (value == nullptr) {
        out.push_back(UnavailableForNode(name, label, fmt::format("{} not found in `SHOW VARIABLES` output", name)));
      } else if (*value != want) {
        out.push_back({Status::Warning, fmt::format("{} is {} on {} (expected: {})", name, *value, label, want)});
      }
    }
  });
  return out;
}

// Works like the check of default variables but splits the names in two: switches are compared as
// text, quantities as numbers.
Results checkDefaultWorkloadManagement(schema::ReportReader& report) {
  static const Vars textDefaults{{"workload_management", "ON"}, {"workload_management_memory_queuing", "ON"}};
  // Compared by value, so "0.01" and "0.010000" both match the default; a text comparison would
  // report the second as changed.
  static const std::map<std::string, double> numericDefaults{
      {"workload_management_expected_aggregators", 0},
      {"workload_management_max_connections_per_leaf", 10000},
      {"workload_management_max_queue_depth", 100},
      {"workload_management_max_threads_per_leaf", 8192},
      {"workload_management_memory_queue_threshold", 0.01},
      {"workload_management_queue_time_warning_ratio", 0.5},
      {"workload_management_queue_timeout", 3600},
  };
  Results out;
  // Shared by both loops so that a missing switch and a missing quantity read alike. It appends to
  // `out` by reference and must not outlive this function.
  auto missing = [&](const std::string& name, const std::string& label) {
    out.push_back(UnavailableForNode(name, label, fmt::format("{} not found in `SHOW VARIABLES` ouput", name)));
  };
  eachNodeVariables(report, out, [&](const std::string& id, const std::string& label, const Vars& vars) {
    for (const auto& [name, want] : textDefaults) {
      const std::string* value = FindVariable(vars, name);
      if (value == nullptr) {
        missing(name, label);
      } else if (*value != want) {
        out.push_back({Status::Warning, fmt::format("{} is set to {} on {} (default: {})", name, *value, id, want)});
      }
    }
    for (const auto& [name, want] : numericDefaults) {
      const std::string* value = FindVariable(vars, name);
      if (value == nullptr) {
        missing(name, label);
        // Goes on to the next name; there is no value to parse.
        continue;
      }
      auto number = util::ParseFloat64(*value);
      if (!number) {
        out.push_back({Status::Warning,
                       fmt::format("Type mismatch for the field {}, expected a numeric value but given a string value: {}",
                                   name, *value)});
      } else if (std::isnan(*number) || *number != want) {
        // The comparison is exact, without a tolerance, which works because equal decimal texts
        // read as the same double. A reading of NaN lands here too, as it equals no default. The
        // format prints six decimals, so a default of 0.01 appears as 0.010000.
        out.push_back(
            {Status::Warning, fmt::format("{} is set to {} on {} (default: {:f})", name, *value, label, want)});
      }
    }
  });
  return out;
}

// A value other than the recommended one is a Failure here, where the checks of defaults only
// warn. The two settings are judged separately, so one node can fail twice.
Results checkFailureDetectionOn(schema::ReportReader& report) {
  static const Vars recommended{{"leaf_failure_detection", "ON"}, {"aggregator_failure_detection", "ON"}};
  Results out;
  eachNodeVariables(report, out, [&](const std::string&, const std::string& label, const Vars& vars) {
    for (const auto& [name, want] : recommended) {
      const std::string* value = FindVariable(vars, name);
      if (value == nullptr) {
        out.push_back(UnavailableForNode("showVariables", label, fmt::format("Unable to get variable '{}'", name)));
      } else if (*value != want) {
        out.push_back(
            {Status::Failure, fmt::format("{} is {} on node {} (recommended: {})", name, *value, label, want)});
      }
    }
  });
  return out;
}

// Gives two separate verdicts from one grouping: whether the nodes agree, and whether a node runs
// in MBC mode. Three nodes that agree on MBC yield the "all nodes" note, then the warning and its
// list.
Results checkInterpreterMode(schema::ReportReader& report) {
  Results out;
  std::map<std::string, std::vector<std::string>> groups;
  eachNodeVariables(report, out, [&](const std::string&, const std::string& label, const Vars& vars) {
    const std::string* mode = FindVariable(vars, "interpreter_mode");
    if (mode == nullptr) {
      out.push_back({Status::Failure, fmt::format("interpreter_mode for {} not found in show variables output", label)});
      // The node stays out of the groups, so a missing mode does not count as a differing one.
      return;
    }
    groups[*mode].push_back(label);
  });
  if (groups.size() > 1) {
    out.push_back({Status::Failure, "Inconsistent interpreter_mode configuration detected"});
    // One paragraph per mode, joined into a single note so that the lists stay together.
    std::vector<std::string> paragraphs;
    for (const auto& [mode, labels] : groups) {
      paragraphs.push_back(fmt::format("{} interpreter mode on:\n{}", mode, util::JoinStrings(labels, "\n")));
    }
    out.push_back({Status::Note, util::JoinStrings(paragraphs, "\n")});
  } else if (groups.size() == 1) {
    out.push_back({Status::Note, fmt::format("interpreter mode {} found on all nodes", groups.begin()->first)});
  }
  // Runs whatever the size of the groups; agreement between the nodes does not excuse this mode.
  // With an empty map the search finds nothing and no result is added.
  if (auto mbc = groups.find("MBC"); mbc != groups.end()) {
    out.push_back({Status::Warning, "MBC interpreter_mode detected"});
    out.push_back({Status::Note, "MBC interpreter_mode on:\n" + util::JoinStrings(mbc->second, "\n")});
  }
  return out;
}

// Takes the version from the node records instead of SHOW VARIABLES, so it walks them itself.
// Versions are grouped as text, without parsing: a different suffix makes a different group.
Results checkDravinVersions(schema::ReportReader& report) {
  Results out;
  std::map<std::string, std::vector<std::string>> groups;
  helpers::EachGatedHost(
      report, out, std::tuple{helpers::Reading("nodes", collectors::NodesReader)},
      [&](const std::string&, const auto& nodes) {
        for (const auto& n : nodes) {
          const std::string label = report.NodeInfo(n.DravinID);
          // The error is plain text in these records, and an empty one means none; the walk above
          // tests an optional instead. It is looked at before Props, so a node with both is
          // reported as unavailable.
          if (!n.Err.empty()) {
            out.push_back(UnavailableForNode("nodes", label, std::string_view(n.Err)));
          } else if (!n.Props) {
            // Only a hand-made report lacks both; such a node has no version.
            out.push_back(UnavailableForNode("nodes", label, std::string_view("no describe-node record")));
          } else {
            groups[n.Props->Version].push_back(label);
          }
        }
      });
  if (groups.empty()) {
    out.push_back({Status::Note, "No Dravin nodes found"});
  } else if (groups.size() == 1) {
    out.push_back({Status::Note, fmt::format("version {} running on all nodes", groups.begin()->first)});
  } else {
    out.push_back({Status::Failure, "not all Dravin versions are the same"});
    // Lists the versions in text order, in which "8.10.1" comes before "8.9.2".
    for (const auto& [version, labels] : groups) {
      out.push_back({Status::Note, fmt::format("{} on {}", version, util::JoinStrings(labels, ", "))});
    }
  }
  return out;
}

// Collects the distinct pairs of version and hash first and then asks the release service once per
// pair, so a hundred nodes of one build cost one query and not a hundred. Nodes that lack either
// variable fail on their own and are not asked about.
Results checkVersionHashes(schema::ReportReader& report) {
  Results out;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;  // (version, hash) -> labels
  eachNodeVariables(report, out, [&](const std::string&, const std::string& label, const Vars& vars) {
    const std::string* hash = FindVariable(vars, "dravin_version_hash");
    if (hash == nullptr) {
      out.push_back({Status::Failure, fmt::format("dravin_version_hash for {} not found in show variables output", label)});
      return;
    }
    const std::string* version = FindVariable(vars, "dravin_version");
    if (version == nullptr) {
      out.push_back({Status::Failure, fmt::format("dravin_version for {} not found in show variables output", label)});
      return;
    }
    // Both parts make up the key, because the URL is built from both; the same hash under two
    // versions is two questions.
    groups[{*version, *hash}].push_back(label);
  });
  // Made before the loop, as the text is the same for each build that stays undecided.
  const std::string unable =
      fmt::format("We were unable to check whether this is an official version\nFor more details, see {}",
                  helpers::DocumentationLink("check-version"));
  for (const auto& [key, labels] : groups) {
    const auto& [version, hash] = key;
    // Three outcomes: an error means that the service gave no usable answer, false that it does
    // not know the build, and true that the build is official, which adds nothing to the results.
    auto official = officialVersionHash(version, hash);
    if (!official) {
      // An undecided build gives two results, the request's error as a Failure and a Warning that
      // names the build and the nodes, so the reader can look it up by hand.
      out.push_back({Status::Failure, official.error().What()});
      const std::string where =
          groups.size() == 1
              ? fmt::format("Dravin version {} (commit hash {}) is present on all nodes", version, hash)
              : fmt::format("Dravin version {} (commit hash {}) is present on the following nodes:\n{}", version, hash,
                            util::JoinStrings(labels, "\n"));
      out.push_back({Status::Warning, where + "\n" + unable});
    } else if (!*official) {
      out.push_back({Status::Failure,
                     groups.size() == 1
                         ? fmt::format("the commit hash {} found on all nodes, is not an official release", hash)
                         : fmt::format("the commit hash {} on {} is not an official release", hash,
                                       util::JoinStrings(labels, " "))});
    }
  }
  return out;
}

// Path text as a URL path segment carries it: unreserved characters and
// "$&+:=@" stay, everything else is percent-encoded.
std::string escapePathSegment(std::string_view text) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
  // 0x7F would be where char is signed.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // Two hex digits per byte, padded with a zero: "a b/c" becomes "a%20b%2Fc". Encoding the
      // slash keeps the text from adding a path segment of its own.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A status that says the service, or a proxy before it, gave no answer
// about the build: a later attempt may get one.
bool noAnswer(int status) { return status >= 500 || status == 429 || status == 407; }

}  // namespace

std::string officialVersionURL(const std::string& version, const std::string& commitHash) {
  // Uses at most ten characters of the hash; a shorter one is taken whole, since substr clips the
  // length. Version 8.5.3 with hash 0123456789abcdef ends in "8.5.3-0123456789.json". The text is
  // cut before it is escaped, so an escape sequence is never split.
  return fmt::format("{}/production/index/dravinserver/{}-{}.json", config::ReleaseServiceURL(),
                     escapePathSegment(version), escapePathSegment(std::string_view(commitHash).substr(0, 10)));
}

// Makes up to three requests for the build's index file and returns on the first real answer. The
// error case is kept for "could not find out", which callers must not read as "not official".
rigkit::Result<bool> officialVersionHash(const std::string& version, const std::string& commitHash) {
  using namespace std::chrono_literals;
  const std::string url = officialVersionURL(version, commitHash);
  // Replaced by each failed attempt, so the caller sees the error of the last one; the initial
  // text would show only if the loop ran zero times.
  Error last("no attempt made");
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = query::HttpsGet(Context::Background(), url, 2s);
    // No response at all counts as a failed attempt, and the next one follows at once, without a
    // pause.
    if (!r) {
      last = r.error();
      continue;
    }
    if (noAnswer(r->Status)) {
      last = Errorf("GET {}: the release service answered with status {}", url, r->Status);
      continue;
    }
    // Any status that gets here is an answer and is not retried: 200 means that the file exists
    // and the build is official, while others, such as 404, give false.
    return r->Status == 200;
  }
  return Fail(last);
}

// Only ties names and descriptions to functions; nothing runs while the list is built. The entry
// versionHashes is the one that leads to query::HttpsGet, so its run time also depends on the
// network.
std::vector<Checker> NodeConfigVersionCheckers() {
  return {
      {"columnstoreSegmentRows",
       "Checks if variable 'columnstore_segment_rows' is same on all dravin nodes in the cluster. This subtle "
       "misconfiguration can cause problems when partitions are copied between nodes of differing configuration. "
       "Having the merger run to change segment sizes during a copy consumes additional resources which can cause "
       "high latency in the copy operation.",
       false, checkColumnstoreSegmentRows},
      {"defaultVariables",
       "Check for distibuted DDL timeouts, keepalive and heartbeat settings different from default", false,
       checkDefaultVariables},
      {"defaultWorkloadManagement", "Checks for workload management settings different from the defaults", false,
       checkDefaultWorkloadManagement},
      {"dravinVersions", "Check if Dravin versions are consistent on all nodes.", false, checkDravinVersions},
      {"failureDetectionOn", "Check if failure detection is enabled on Dravin nodes", false, checkFailureDetectionOn},
      {"interpreterMode", "Check that interpreter_mode is set correctly", false, checkInterpreterMode},
      {"versionHashes", "Check that the Dravin version of each node is an official release version", false,
       checkVersionHashes},
  };
}

}  // namespace rigkit::report::checkers
