/*
 * Runs the maxMemorySettings, mallocActiveMemory and numaConfiguration checkers over small reports
 * built in memory, and pairs each report with the findings it must give. The builder functions
 * turn a few per-leaf values into a host h1 whose leaves sit at ports 3307 and up, and RunTable
 * then takes the checker's ID with a table of name, report and findings. Reports that lack a
 * collector or hold a broken node list are prepared ahead of the table, because they need further
 * calls on the builder. The last test calls numaBindings directly, without a report.
 */
#include "report/checkers/node_memory_numa.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "checker_run.h"
#include "node_fixtures.h"
#include "report/schema/collector_output.h"

namespace rigkit::report::checkers {
namespace {

using check::Status;
using dravin::role::Role;
using testing::ReportBuilder;
using testhelp::Label;
using testhelp::NodeHost;
using testhelp::NodeVars;
using testhelp::Vars;

// The variables become the showVariables answers of the leaves. totalMB goes into the `free` text,
// and the sum of the leaves' maximum_memory is judged against it, so the default cases pass 100000
// to keep that second check quiet.
ReportBuilder memoryReport(std::int64_t totalMB, const std::vector<NodeVars>& vars) {
  return testhelp::LeavesWith("showVariables", vars, totalMB);
}

// An empty argument leaves the variable out of the map instead of storing an empty value, which is
// how the cases reach the "not found" warnings. redundancy_level is there in each map, so a node
// without either limit still has a row.
Vars memory(const std::string& max, const std::string& table) {
  Vars v{{"redundancy_level", "2"}};
  if (!max.empty()) v["maximum_memory"] = max;
  if (!table.empty()) v["maximum_table_memory"] = table;
  return v;
}

// The limits work in whole numbers. The bound for maximum_table_memory is max / 100 * 91, so 10000
// gives 9100: 9100 passes and 9101 fails. The recommendation is max / 100 * 90, so both 10000 and
// 10099 lead to 9000. The percentage in the text is computed apart from the bound: 9101 of 10099
// is shown as 90% and still fails.
TEST(MaxMemorySettingsTest, Table) {
  const std::string l1 = Label("h1", 3307, "L1"), l2 = Label("h1", 3308, "L2");
  ReportBuilder noFree = memoryReport(100000, {{"L1", memory("10000", "9100"), ""}});
  // The node itself is within its bound (9100 of 10000), so the missing `free` is the one finding
  // left to expect.
  noFree.Remove("h1", "free");
  ReportBuilder noDravinctl;
  // An empty path stands for a host where dravinctl was looked for and not found. The host needs
  // no nodes or `free`, since the gate ends the check before they are read.
  noDravinctl.Data("h1", "dravinctlInfo", testing::DravinctlInfoData(""));
  // In the zero case L2 passes with 0 of 7, because its bound 7 / 100 * 91 is 0 and 0 does not
  // exceed 0; the host sum is then 0 + 7. In the 64-bit case the share of RAM must end in 700, the
  // exact value of 9223372036854775807 * 100. Arithmetic in double would round the figure to 2^63
  // first and print 800 at the end. The recommendation there is 92233720368547758 * 90, which
  // still fits.
  testhelp::RunTable("maxMemorySettings", {
      {"9100 of 10000 passes", memoryReport(100000, {{"L1", memory("10000", "9100"), ""}}), {}},
      {"9101 fails with 91% and the recommendation 9000", memoryReport(100000, {{"L1", memory("10000", "9101"), ""}}),
       {{Status::Failure, "maximum_table_memory too high for node " + l1 + " (91% of maximum_memory) [9101/10000]"},
        {Status::Note, "recommend maximum_table_memory 9101 => 9000"}}},
      // The bound of 10099 is 100 × 91 = 9100, not 9190: the division comes first.
      {"10099 divides first and shows 90%", memoryReport(100000, {{"L1", memory("10099", "9101"), ""}}),
       {{Status::Failure, "maximum_table_memory too high for node " + l1 + " (90% of maximum_memory) [9101/10099]"},
        {Status::Note, "recommend maximum_table_memory 9101 => 9000"}}},
      {"the host total comes after the nodes; a node without maximum_table_memory still counts",
       memoryReport(10000, {{"L1", memory("5000", "4000"), ""}, {"L2", memory("5000", ""), ""}}),
       {{Status::Warning, "maximum_table_memory unavailable on node " + l2 +
                              ": maximum_table_memory not found among `SHOW VARIABLES` output"},
        {Status::Failure, "total maximum_memory of all nodes on h1 too high (100% of RAM) [10000/10000]"}}},
      {"a node without maximum_memory does not count",
       memoryReport(10000, {{"L1", memory("5000", "4000"), ""}, {"L2", memory("", "4000"), ""}}),
       {{Status::Warning, "maximum_memory unavailable on node " + l2 +
                              ": maximum_memory not found among `SHOW VARIABLES` ouput"}}},
      {"unreadable values and a failed query",
       memoryReport(100000, {{"L1", memory("lots", "1"), ""}, {"L2", memory("100", "x"), ""}, {"L3", {}, "node down"}}),
       {{Status::Warning, "maximum_memory unavailable on node " + l1 + ": parsing \"lots\": invalid syntax"},
        {Status::Warning, "maximum_table_memory unavailable on node " + l2 + ": parsing \"x\": invalid syntax"},
        {Status::Warning, "showVariables unavailable on node " + Label("h1", 3309, "L3") + ": node down"}}},
      // A zero limit is exceeded by any positive figure; its share is infinite.
      {"zero maximum_memory and zero host total", memoryReport(0, {{"L1", memory("0", "10"), ""}, {"L2", memory("7", "0"), ""}}),
       {{Status::Failure, "maximum_table_memory too high for node " + l1 + " (+Inf% of maximum_memory) [10/0]"},
        {Status::Note, "recommend maximum_table_memory 10 => 0"},
        {Status::Failure, "total maximum_memory of all nodes on h1 too high (+Inf% of RAM) [7/0]"}}},
      {"figures whose product passes 64 bits",
       memoryReport(1, {{"L1", memory("9223372036854775807", "9223372036854775807"), ""}}),
       {{Status::Failure, "maximum_table_memory too high for node " + l1 +
                              " (100% of maximum_memory) [9223372036854775807/9223372036854775807]"},
        {Status::Note, "recommend maximum_table_memory 9223372036854775807 => 8301034833169298220"},
        {Status::Failure, "total maximum_memory of all nodes on h1 too high (922337203685477580700% of RAM) "
                          "[9223372036854775807/1]"}}},
      {"no free", noFree,
       {{Status::Warning, "free unavailable on host h1: No collector found with ID free on host h1"}}},
      {"no showVariables", [] { ReportBuilder b; NodeHost(b, "h1", {{"L1", Role::Leaf, 3307, 1}}, 100); return b; }(),
       {{Status::Warning, "showVariables unavailable on host h1: No collector found with ID showVariables on host h1"}}},
      {"the gate", noDravinctl, {{Status::SkipHost, "Skipping check on host h1 because dravinctl is not installed"}}},
  });
}

// Uses the same leaves as memoryReport but stores the values under another collector, and keeps
// the default host memory because this checker's cases do not depend on it.
ReportBuilder mallocReport(const std::vector<NodeVars>& vars) { return testhelp::LeavesWith("showStatusExtended", vars); }

// The bound is 2048 MB and must be exceeded: 2048 passes, 2048.5 fails. The text shows the value
// divided by 1024 with two decimals, so 2048.5 appears as 2.00 GB although it is over. Only the
// part before the blank is read as the number, as the warning for "inf (+0 MB/s)" shows by quoting
// just "inf". The "no collector" case borrows memoryReport, whose host has showVariables but no
// showStatusExtended.
TEST(MallocActiveMemoryTest, Table) {
  // Sixteen characters long, so that a Failure text which shortened the ID would not match.
  const std::string longID = "ABCDEFGHIJKLMNOP";
  auto active = [](const std::string& v) { return Vars{{"Malloc_active_memory", v}}; };
  testhelp::RunTable("mallocActiveMemory", {
      {"2048 passes", mallocReport({{"L1", active("2048 (+0 MB/s)"), ""}}), {}},
      {"2048.5 fails", mallocReport({{"L1", active("2048.5")}}),
       {{Status::Failure, "Malloc_active_memory too high on node L1 (2.00 GB)"}}},
      // The Failure names the whole DravinID; the Warnings name the label.
      {"3072.4 shows 3.00 GB and names the DravinID", mallocReport({{longID, active("3072.4 (+1 MB/s)"), ""}}),
       {{Status::Failure, "Malloc_active_memory too high on node " + longID + " (3.00 GB)"}}},
      {"unreadable nodes",
       mallocReport({{"L1", {{"Threads", "3"}}, ""}, {"L2", active(""), ""}, {"L3", active("much"), ""},
                     {"L4", {}, "query failed"}}),
       {{Status::Warning, "showStatusExtended unavailable on node " + Label("h1", 3307, "L1") +
                              ": Malloc_active_memory not found in `SHOW STATUS EXTENDED`"},
        {Status::Warning,
         "showStatusExtended unavailable on node " + Label("h1", 3308, "L2") + ": Malloc_active_memory has no value"},
        {Status::Warning,
         "showStatusExtended unavailable on node " + Label("h1", 3309, "L3") + ": parsing \"much\": invalid syntax"},
        {Status::Warning, "showStatusExtended unavailable on node " + Label("h1", 3310, "L4") + ": query failed"}}},
      {"nan and inf are unreadable", mallocReport({{"L1", active("nan"), ""}, {"L2", active("inf (+0 MB/s)"), ""}}),
       {{Status::Warning,
         "showStatusExtended unavailable on node " + Label("h1", 3307, "L1") + ": parsing \"nan\": not a finite number"},
        {Status::Warning,
         "showStatusExtended unavailable on node " + Label("h1", 3308, "L2") + ": parsing \"inf\": not a finite number"}}},
      {"no collector", memoryReport(1, {{"L1", {}, ""}}),
       {{Status::Warning,
         "showStatusExtended unavailable on host h1: No collector found with ID showStatusExtended on host h1"}}},
  });
}

// Needs at least one size: size() - 1 is unsigned and would wrap around for an empty list. Two
// sizes give the heading "available: 2 nodes (0-1)".
std::string numactlText(const std::vector<std::int64_t>& sizesMB) {
  std::string out = fmt::format("available: {} nodes (0-{})\n", sizesMB.size(), sizesMB.size() - 1);
  for (std::size_t i = 0; i < sizesMB.size(); ++i) {
    // Each node gets two CPUs of its own, so node 1 has CPUs 2 and 3. The index is passed three
    // times, once for each of the node's lines, and the order of the arguments must follow the
    // placeholders.
    out += fmt::format("node {} cpus: {} {}\nnode {} size: {} MB\nnode {} free: 100 MB\n", i, 2 * i, 2 * i + 1, i,
                       sizesMB[i], i);
  }
  return out + "node distances:\n";
}

// A host with `sizes` NUMA nodes, its leaves' numactl.cnf bodies (none:
// no file) and an aggregator.
struct Leaf {
  // Serves both as the DravinID in the node list and as part of the numactl.cnf path, so it has to
  // be unique within a host.
  std::string id;
  // An empty string would still store a file with an empty body; only nullopt leaves the file out.
  std::optional<std::string> cnf;
};

// The aggregator at port 3306 is there to show that only leaves are counted: two leaves on two
// NUMA nodes must pass although the host runs three nodes. The default of 100000 MB lies far above
// the sizes in use, so the capacity finding appears only where a case lowers it.
ReportBuilder numaReport(const std::vector<std::int64_t>& sizesMB, const std::vector<Leaf>& leaves,
                         std::int64_t totalMB = 100000) {
  ReportBuilder b;
  std::vector<testing::NodeSpec> specs{{"AG", Role::Aggregator, 3306, 0}};
  for (std::size_t i = 0; i < leaves.size(); ++i) specs.push_back({leaves[i].id, Role::Leaf, 3307 + static_cast<int>(i), 1});
  NodeHost(b, "h1", specs, totalMB);
  b.Stdout("h1", "numactl", numactlText(sizesMB));
  // Starts as an empty object so that a report without any numactl.cnf stores {} and not null.
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    // Skips both the index entry and the body, while the leaf stays in the node list; that is the
    // state behind "numactl.cnf for node not found".
    if (!leaves[i].cnf) continue;
    // The port is computed as in the node list above, so the first leaf L1 gets
    // LEAF-3307-L1-numactl.cnf. The index maps this path to the node's ID, and the body is stored
    // under the same path.
    const std::string path = fmt::format("LEAF-{}-{}-numactl.cnf", 3307 + i, leaves[i].id);
    data[path] = leaves[i].id;
    b.File("h1", "dravinNumaConfig", path, *leaves[i].cnf);
  }
  b.Data("h1", "dravinNumaConfig", data);
  return b;
}

// The findings of a host come in a fixed order: warnings for unreadable files, total capacity,
// number of leaves against NUMA nodes, then the 1:1 binding with its Notes and the link. A host
// with a single NUMA node gets one Note and nothing else, even if its leaf's binding is
// mismatched. The capacity case adds 3000 + 3000 = 6000 MB against 5000 MB.
TEST(NumaConfigurationTest, Table) {
  const std::string link = testhelp::DocLink("numa-configration");
  const std::string l1 = Label("h1", 3307, "L1"), l2 = Label("h1", 3308, "L2");
  ReportBuilder brokenNodes = numaReport({1000, 1000}, {{"L1", "--cpunodebind=0 --membind=0"}});
  // Gives h1 a new node list with a failed record between two leaves. L2 has no numactl.cnf and
  // would earn a warning of its own, so expecting the BAD warning alone shows that judging stops
  // for the host.
  brokenNodes.Nodes("h1", {{"L1", Role::Leaf, 3307, 1}, {"BAD", Role::Leaf, 0, 0, "describe-node failed"},
                           {"L2", Role::Leaf, 3308, 1}});
  ReportBuilder secondHost = numaReport({1000}, {});
  // h2 has no dravinNumaConfig at all. Its Note must come regardless, because the number of NUMA
  // nodes is looked at before the bindings.
  NodeHost(secondHost, "h2", {{"L9", Role::Leaf, 3307, 1}}, 100);
  secondHost.Stdout("h2", "numactl", numactlText({1000}));
  ReportBuilder noNuma = numaReport({1000, 1000}, {});
  noNuma.Remove("h1", "numactl");
  // In the mismatched case L1 counts under 0 and L2 under 1, so the 1:1 rule holds and only the
  // mismatch is reported. In the case with three leaves the counts agree, yet only L3's binding
  // can be read, which leaves nodes 0 and 1 without a leaf. There the two options in reverse order
  // do not parse.
  testhelp::RunTable("numaConfiguration", {
      {"one NUMA node gives the Note whatever the leaves", numaReport({1000}, {{"L1", "--cpunodebind=0 --membind=1"}}),
       {{Status::Note, "host h1 has only 1 numa node"}}},
      {"two NUMA nodes without leaves", numaReport({1000, 1000}, {}), {}},
      {"two leaves bound to 0 and 1",
       numaReport({1000, 1000}, {{"L1", "--cpunodebind=0 --membind=0"}, {"L2", "--cpunodebind=1 --membind=1"}}), {}},
      // A file ends with a line end as any file does; it is no part of membind.
      {"final line ends are not part of the value",
       numaReport({1000, 1000}, {{"L1", "--cpunodebind=0 --membind=0\n"}, {"L2", "--cpunodebind=1 --membind=1\r\n"}}),
       {}},
      {"blank lines and tabs after the line are not part of the value either",
       numaReport({1000, 1000}, {{"L1", "--cpunodebind=0 --membind=0\n\n"}, {"L2", "--cpunodebind=1 --membind=1\t \r\n\n"}}),
       {}},
      {"two leaves on 0",
       numaReport({1000, 1000}, {{"L1", "--cpunodebind=0 --membind=0\n"}, {"L2", "--cpunodebind=0 --membind=0\n"}}),
       {{Status::Failure, "NUMA nodes not bound 1:1 on h1"},
        {Status::Note, "--cpunodebind=0 by node(s) " + l1 + ", " + l2},
        {Status::Note, "Refer to " + link + " for more information."}}},
      {"a mismatched binding still counts under its cpunodebind",
       numaReport({1000, 1000}, {{"L1", "--cpunodebind=0 --membind=1\n"}, {"L2", "--cpunodebind=1 --membind=1\n"}}),
       {{Status::Failure, "mismatched cpunodebind and membind on " + l1},
        {Status::Note, "cpunodebind = 0, membind = 1"},
        {Status::Note, "Refer to " + link + " for more information."}}},
      {"a missing numactl.cnf and one that does not parse",
       numaReport({1000, 1000, 1000},
                  {{"L1", std::nullopt}, {"L2", "--membind=1 --cpunodebind=1\n"}, {"L3", "--cpunodebind=2 --membind=2"}}),
       {{Status::Warning, "dravinNumaConfig unavailable on node " + l1 + ": numactl.cnf for node not found"},
        {Status::Warning, "dravinNumaConfig unavailable on node " + l2 + ": failed to parse numactl.cnf"},
        {Status::Failure, "NUMA nodes not bound 1:1 on h1"},
        {Status::Note, "--cpunodebind=2 by node(s) " + Label("h1", 3309, "L3")},
        {Status::Note, "Refer to " + link + " for more information."}}},
      {"capacity over the host's memory and fewer leaves than NUMA nodes",
       numaReport({3000, 3000}, {{"L1", "--cpunodebind=0 --membind=0"}}, 5000),
       {{Status::Failure, "total NUMA memory capacity exceeds total host memory capacity on h1"},
        {Status::Note, "NUMA capacity 6000 MB > host capacity 5000 MB"},
        {Status::Failure,
         "Suboptimal NUMA setup on h1. The number of NUMA nodes (2) is not equal to the number of leaves (1)"},
        {Status::Failure, "NUMA nodes not bound 1:1 on h1"},
        {Status::Note, "--cpunodebind=0 by node(s) " + l1},
        {Status::Note, "Refer to " + link + " for more information."}}},
      {"a node record with an error ends the host", brokenNodes,
       {{Status::Warning, "nodes unavailable on node BAD: describe-node failed"}}},
      {"every host is judged", secondHost,
       {{Status::Note, "host h1 has only 1 numa node"}, {Status::Note, "host h2 has only 1 numa node"}}},
      {"no numactl", noNuma,
       {{Status::Warning, "NUMA nodes unavailable on host h1: No collector found with ID numactl on host h1"}}},
  });
}

// numaBindings looks a node up by its ID in the map and returns the cpunodebind and membind texts
// as a pair, or an error. A stored file error is handed on word for word, while an ID absent from
// the map has its own text.
TEST(NumaBindingsTest, Errors) {
  std::map<std::string, schema::FileInfo> files;
  files["E"] = schema::FileInfo{"e", "/d/numactl.cnf", "open /d/numactl.cnf: no such file or directory", nullptr};
  // A membind list such as 0,1 is kept as text and not split, and the final line end must not
  // become part of it.
  files["OK"] = schema::FileInfo{"ok", "", "", schema::NewBytesBody("ok", "--cpunodebind=1 --membind=0,1\n")};
  EXPECT_EQ(numaBindings(files, "E").error().What(), "open /d/numactl.cnf: no such file or directory");
  EXPECT_EQ(numaBindings(files, "X").error().What(), "numactl.cnf for node not found");
  auto ok = numaBindings(files, "OK");
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->first, "1");
  EXPECT_EQ(ok->second, "0,1");
  // Every line end after the line is taken off, not only the first.
  files["TWO"] = schema::FileInfo{"two", "", "", schema::NewBytesBody("two", "--cpunodebind=0 --membind=0\n\n")};
  auto two = numaBindings(files, "TWO");
  ASSERT_TRUE(two) << two.error().What();
  EXPECT_EQ(two->second, "0");
}

}  // namespace
}  // namespace rigkit::report::checkers
