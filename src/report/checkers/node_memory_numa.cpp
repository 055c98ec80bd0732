/*
 * Turns the memory figures, server variables and numactl settings collected for each host into
 * check results. Every checker fills its own result list while going through hosts and nodes; node
 * data it cannot use becomes a result too, and the walk goes on. Limits are compared in 128-bit
 * integers and printed through wideText and percentOf. The NUMA checker gets each leaf's binding
 * from numaBindings, and NodeMemoryNumaCheckers hands out the checkers with their names and
 * descriptions.
 */
#include "report/checkers/node_memory_numa.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "dravin/role/role.h"
#include "report/checkers/helpers/each_host.h"
#include "report/checkers/helpers/helpers.h"
#include "report/checkers/helpers/values.h"
#include "report/checkers/node_variables.h"
#include "report/collectors/catalogue.h"
#include "report/collectors/node_files.h"
#include "report/collectors/nodes.h"
#include "report/collectors/shell_parsers.h"
#include "report/collectors/sql.h"
#include "report/schema/report_reader.h"
#include "util/fatal.h"
#include "util/number_text.h"
#include "util/text.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using helpers::UnavailableForHost;
using helpers::UnavailableForNode;
using Results = std::vector<Result>;

// Compiled once, on the first call, and shared afterwards. A value ends at the first space, so the
// two options must stand in this order with one space between them and no further option.
const re2::RE2& numaBindingsRe() {
  static const re2::RE2 re("^--cpunodebind=([^ ]+) --membind=([^ ]+)$");
  if (!re.ok()) util::Fatal("bad pattern " + re.pattern() + ": " + re.error());
  return re;
}

// Megabyte figures are read from the report and may be anything, so the
// products and sums are taken wide enough never to overflow.
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

std::string wideText(Wide v) {
  if (v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max()) {
    return std::to_string(static_cast<std::int64_t>(v));
  }
  bool negative = v < 0;
  // Negating the smallest 128-bit value would overflow. Adding 1 first keeps the negation in
  // range, and the 1 is given back in unsigned arithmetic, as -5 would become 4 and then 5.
  UWide u = negative ? static_cast<UWide>(-(v + 1)) + 1 : static_cast<UWide>(v);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  return negative ? "-" + digits : digits;
}

// part × 100 / whole, as the share of a limit. A whole of 0 (the limit is
// then exceeded only by a positive part) shows as "+Inf" rather than ending
// the check in a division by zero.
std::string percentOf(Wide part, Wide whole) {
  if (whole == 0) return "+Inf";
  // Multiplied first, then cut to a whole number: 9150 of 10000 gives 91, not 91.5.
  return wideText(part * 100 / whole);
}

// Tests two limits at 91 percent: a node's table memory against its own maximum_memory, and the
// summed maximum_memory of a host's nodes against the host's RAM. A value exactly on the bound
// passes.
Results checkMaxMemorySettings(schema::ReportReader& report) {
  Results out;
  helpers::EachGatedHost(
      report, out,
      std::tuple{helpers::Reading("free", collectors::FreeReader),
                 helpers::Reading("showVariables", collectors::ReadShowVariables)},
      [&](const std::string& host, const auto& mem, const auto& vars) {
        Wide sum = 0;
        for (const auto& [id, node] : vars) {
          const std::string label = report.NodeInfo(id);
          if (node.Err) {
            out.push_back(UnavailableForNode("showVariables", label, *node.Err));
            continue;
          }
          // A node without a variable map is treated as having an empty one, so IntegerVariable
          // reports maximum_memory as missing.
          static const std::map<std::string, std::string> none;
          const auto& v = node.Variables ? *node.Variables : none;
          auto maxMemory = IntegerVariable(v, "maximum_memory", "maximum_memory", label,
                                           "maximum_memory not found among `SHOW VARIABLES` ouput", label, out);
          if (!maxMemory) continue;
          // Added before the table limit is read, so a node whose maximum_table_memory is unusable
          // still counts in the host's sum.
          sum += *maxMemory;
          auto tableMemory =
              IntegerVariable(v, "maximum_table_memory", "maximum_table_memory", label,
                              "maximum_table_memory not found among `SHOW VARIABLES` output", label, out);
          if (!tableMemory) continue;
          const Wide m = *maxMemory, tm = *tableMemory;
          // Divided first: for 10099 the bound is 9100.
          if (tm > (m / 100) * 91) {
            // With maximum_memory 10000 and table memory 9150 the bound is 9100: the Failure shows
            // 91% and the Note recommends 9000.
            out.push_back({Status::Failure,
                           fmt::format("maximum_table_memory too high for node {} ({}% of maximum_memory) [{}/{}]",
                                       label, percentOf(tm, m), *tableMemory, *maxMemory)});
            out.push_back({Status::Note, fmt::format("recommend maximum_table_memory {} => {}", *tableMemory,
                                                     wideText((m / 100) * 90))});
          }
        }
        const Wide total = mem.Total;
        // Total is in megabytes. For 64000 the bound is 640 × 91 = 58240, so two nodes of 30000
        // each fail, shown as 93%.
        if (sum > (total / 100) * 91) {
          out.push_back({Status::Failure,
                         fmt::format("total maximum_memory of all nodes on {} too high ({}% of RAM) [{}/{}]", host,
                                     percentOf(sum, total), wideText(sum), mem.Total)});
        }
      });
  return out;
}

// The first word of the status value is taken as megabytes; above 2048 the node fails, and 3072
// would be shown as 3.00 GB. Whichever step stops a node, it gets one result and the loop moves
// on.
Results checkMallocActiveMemory(schema::ReportReader& report) {
  Results out;
  helpers::EachGatedHost(
      report, out, std::tuple{helpers::Reading("showStatusExtended", collectors::ShowStatusExtendedReader)},
      [&](const std::string&, const auto& status) {
        for (const auto& [id, node] : status) {
          if (!node.Err.empty()) {
            out.push_back(UnavailableForNode("showStatusExtended", report.NodeInfo(id), std::string_view(node.Err)));
            continue;
          }
          const std::string* value = node.Variables ? FindVariable(*node.Variables, "Malloc_active_memory") : nullptr;
          if (value == nullptr) {
            out.push_back(
                UnavailableForNode("showStatusExtended", report.NodeInfo(id),
                                   std::string_view("Malloc_active_memory not found in `SHOW STATUS EXTENDED`")));
            continue;
          }
          // Converting just the first field leaves out a unit after the number. The empty case
          // must be caught before front(), which is undefined on an empty list.
          auto fields = util::Fields(*value);
          if (fields.empty()) {
            out.push_back(UnavailableForNode("showStatusExtended", report.NodeInfo(id),
                                             std::string_view("Malloc_active_memory has no value")));
            continue;
          }
          auto megabytes = helpers::ReadFinite(fields.front());
          if (!megabytes) {
            out.push_back(UnavailableForNode("showStatusExtended", report.NodeInfo(id), megabytes.error()));
            continue;
          }
          if (*megabytes > 2048) {
            out.push_back({Status::Failure,
                           fmt::format("Malloc_active_memory too high on node {} ({:.2f} GB)", id, *megabytes / 1024)});
          }
        }
      });
  return out;
}

// Leaves a host at the first host-wide reading it cannot get, keeping the results already added. A
// failed test does not end the host's check, so one host can collect several Failures.
Results checkNumaConfiguration(schema::ReportReader& report) {
  Results out;
  for (const auto& host : report.Hosts()) {
    auto numa = collectors::NumactlNodesReader(report, host);
    if (!numa) {
      out.push_back(UnavailableForHost("NUMA nodes", host, numa.error()));
      continue;
    }
    if (numa->size() == 1) {
      out.push_back({Status::Note, fmt::format("host {} has only 1 numa node", host)});
      continue;
    }
    Wide capacity = 0;
    for (const auto& [index, node] : *numa) capacity += node.Size;
    auto mem = collectors::FreeReader(report, host);
    if (!mem) {
      out.push_back(UnavailableForHost("total host memory", host, mem.error()));
      continue;
    }
    auto nodes = collectors::NodesReader(report, host);
    if (!nodes) {
      out.push_back(UnavailableForHost("nodes", host, nodes.error()));
      continue;
    }
    std::vector<std::string> leaves;
    // A node that cannot be read might be a leaf, which would make the leaf count unreliable. The
    // flag carries this out of the inner loop so that the whole host is skipped.
    bool broken = false;
    for (const auto& n : *nodes) {
      if (!n.Err.empty()) {
        out.push_back(UnavailableForNode("nodes", report.NodeInfo(n.DravinID), std::string_view(n.Err)));
        broken = true;
        break;
      }
      if (n.Props && n.Props->Role == dravin::role::Role::Leaf) leaves.push_back(n.DravinID);
    }
    if (broken || leaves.empty()) continue;
    // NUMA sizes are compared in bytes while the host total is in megabytes. Widening before the
    // multiplication keeps a large total from overflowing 64 bits.
    const Wide hostBytes = static_cast<Wide>(mem->Total) * 1048576;
    if (capacity > hostBytes) {
      out.push_back(
          {Status::Failure, fmt::format("total NUMA memory capacity exceeds total host memory capacity on {}", host)});
      out.push_back({Status::Note, fmt::format("NUMA capacity {} MB > host capacity {} MB", wideText(capacity / 1048576),
                                               mem->Total)});
    }
    if (leaves.size() != numa->size()) {
      out.push_back({Status::Failure,
                     fmt::format("Suboptimal NUMA setup on {}. The number of NUMA nodes ({}) is not equal to the number "
                                 "of leaves ({})",
                                 host, numa->size(), leaves.size())});
    }
    auto configs = collectors::DravinNumaConfigReader(report, host);
    if (!configs) {
      out.push_back(UnavailableForHost("dravinNumaConfig", host, configs.error()));
      continue;
    }
    // Leaf labels grouped by cpunodebind as written: 0,1 and 0-1 would be two groups. A leaf with
    // mismatched values is still grouped.
    std::map<std::string, std::vector<std::string>> byCpuNode;
    for (const auto& id : leaves) {
      const std::string label = report.NodeInfo(id);
      auto binding = numaBindings(*configs, id);
      if (!binding) {
        out.push_back(UnavailableForNode("dravinNumaConfig", label, binding.error()));
        continue;
      }
      const auto& [cpunodebind, membind] = *binding;
      if (cpunodebind != membind) {
        out.push_back({Status::Failure, fmt::format("mismatched cpunodebind and membind on {}", label)});
        out.push_back({Status::Note, fmt::format("cpunodebind = {}, membind = {}", cpunodebind, membind)});
      }
      byCpuNode[cpunodebind].push_back(label);
    }
    // Compares the number of distinct bindings. Two leaves both bound to 0 on a host with two NUMA
    // nodes form one group, so 1 against 2 fails and the Note lists both. A leaf whose binding
    // could not be read is in no group and can also cause this Failure.
    if (byCpuNode.size() != numa->size()) {
      out.push_back({Status::Failure, fmt::format("NUMA nodes not bound 1:1 on {}", host)});
      for (const auto& [value, labels] : byCpuNode) {
        out.push_back(
            {Status::Note, fmt::format("--cpunodebind={} by node(s) {}", value, util::JoinStrings(labels, ", "))});
      }
    }
  }
  // Added once however many hosts failed. The list holds this checker's results alone, so another
  // checker's Failure cannot trigger it.
  if (std::any_of(out.begin(), out.end(), [](const Result& r) { return r.Status == Status::Failure; })) {
    out.push_back(
        {Status::Note, fmt::format("Refer to {} for more information.", helpers::DocumentationLink("numa-configration"))});
  }
  return out;
}

}  // namespace

rigkit::Result<std::pair<std::string, std::string>> numaBindings(const std::map<std::string, schema::FileInfo>& configs,
                                                                 const std::string& dravinID) {
  auto it = configs.find(dravinID);
  if (it == configs.end()) return Fail(Error("numactl.cnf for node not found"));
  auto text = collectors::readFile(it->second);
  if (!text) return Fail(text.error());
  // The file is one line, usually ended: white space after it (line ends,
  // tabs, blank lines) is no part of the membind value.
  std::string_view body = *text;
  // The view points into text, which must outlive it. Testing for empty first keeps back()
  // defined; a blank file is trimmed to nothing and then fails the match.
  while (!body.empty() && std::string_view(" \t\r\n\v\f").find(body.back()) != std::string_view::npos) {
    body.remove_suffix(1);
  }
  std::string cpunodebind, membind;
  if (!re2::RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), numaBindingsRe(), &cpunodebind, &membind)) {
    return Fail(Error("failed to parse numactl.cnf"));
  }
  return std::pair{cpunodebind, membind};
}

std::vector<Checker> NodeMemoryNumaCheckers() {
  (void)numaBindingsRe();
  // The pattern has been compiled by now, so a bad one shows up when the checkers are listed
  // rather than in the middle of a report.
  return {
      {"mallocActiveMemory", "Check malloc_active_memory use from `SHOW STATUS EXTENDED`", false,
       checkMallocActiveMemory},
      {"maxMemorySettings", "Check maximum memory settings", false, checkMaxMemorySettings},
      {"numaConfiguration", "Checks numa binding configuration", false, checkNumaConfiguration},
  };
}

}  // namespace rigkit::report::checkers
