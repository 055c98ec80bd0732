/*
 * Checks the helpers that checkers share: the wording of unavailable results, the two gates that a
 * host must pass, and the search for the one master aggregator. Reports come from the five-host
 * fixture, sometimes altered, and open turns them into a reader over a memory file system. The
 * second gate includes the first, and GetMaster goes over the hosts and returns the gate results
 * together with its finding.
 */
#include "report/checkers/helpers/helpers.h"

#include <gtest/gtest.h>

#include "report/schema/report_reader.h"
#include "support/report_fixtures.h"
#include "util/mem_file_system.h"

namespace rigkit::report::checkers::helpers {
namespace {

using check::Status;
using dravin::role::Role;

// Returns nullptr after recording a failure, so a caller can stop before dereferencing it. Callers
// declare fs ahead of the reader, so that it outlives the reader.
std::unique_ptr<schema::ReportReader> open(util::FileSystem& fs, const testing::ReportBuilder& b) {
  auto d = b.Unpack(fs, "/rep");
  // The error is asked for just when Unpack failed; on success there is none to read.
  EXPECT_TRUE(d) << (d ? "" : d.error().What());
  auto r = schema::NewReportReader(fs, "/rep");
  EXPECT_TRUE(r);
  return r ? std::move(*r) : nullptr;
}

TEST(UnavailableTest, Texts) {
  EXPECT_EQ(UnavailableForHost("nodes", "host-a", Error("boom")),
            (check::Result{Status::Warning, "nodes unavailable on host host-a: boom"}));
  // A record prints as key and value pairs in braces, separated by spaces.
  EXPECT_EQ(UnavailableForHost("nodes", "host-a", RecordText({{"Path", "/x"}, {"Size", "3"}})).Msg,
            "nodes unavailable on host host-a: {Path:/x Size:3}");
  EXPECT_EQ(UnavailableForHost("nodes", "host-a", nullptr).Msg, "nodes unavailable on host host-a: <nil>");
  EXPECT_EQ(UnavailableForNode("memory", "host-a:3306 (A1)", Error("gone")).Msg,
            "memory unavailable on node host-a:3306 (A1): gone");
  EXPECT_EQ(UnavailableForNode("memory", "N1", RecordText({{"Err", "x"}})).Msg, "memory unavailable on node N1: {Err:x}");
  EXPECT_EQ(UnavailableForNode("memory", "N1", nullptr),
            (check::Result{Status::Warning, "memory unavailable on node N1: <nil>"}));
}

TEST(GatesTest, OnTheFiveHostReport) {
  util::MemFileSystem fs;
  auto b = testing::FiveHostReport();
  // An empty node list makes host-c the one that passes the first gate and fails the second.
  b.Nodes("host-c", {});
  auto r = open(fs, b);
  ASSERT_TRUE(r);
  struct Case {
    std::string host;
    bool installed, nodes;
    // A default Result is expected where the gate passes.
    check::Result installedResult, nodesResult;
  } cases[] = {
      {"host-a", true, true, {}, {}},
      {"host-c", true, false, {}, {Status::SkipHost, "Skipping check on host host-c because there are no Dravin nodes"}},
      {"host-d", false, false,
       {Status::SkipHost, "Skipping check on host host-d because dravinctl is not installed"},
       {Status::SkipHost, "Skipping check on host host-d because dravinctl is not installed"}},
      {"host-e", false, false,
       {Status::Failure,
        "Failed to detect whether dravinctl is install on host host-e: No collector found with ID dravinctlInfo on host "
        "host-e"},
       {Status::Failure,
        "Failed to detect whether dravinctl is install on host host-e: No collector found with ID dravinctlInfo on host "
        "host-e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto [ok, res] = CheckDravinctlInstalled(*r, c.host);
    EXPECT_EQ(ok, c.installed);
    EXPECT_EQ(res, c.installedResult);
    // Where the first gate fails, this one hands back the same result, as for host-d and host-e.
    auto [ok2, res2] = CheckDravinctlInstalledAndNodesExist(*r, c.host);
    EXPECT_EQ(ok2, c.nodes);
    EXPECT_EQ(res2, c.nodesResult);
  }

  // A node list that fails to read.
  auto broken = testing::FiveHostReport();
  broken.Error("host-a", "nodes", "error running dravinctl: exit status 1");
  util::MemFileSystem fs2;
  auto r2 = open(fs2, broken);
  EXPECT_EQ(CheckDravinctlInstalledAndNodesExist(*r2, "host-a").second,
            (check::Result{Status::Failure,
                           "Failed to get information about nodes on host host-a: error running dravinctl: exit status 1"}));
}

TEST(GetMasterTest, Variants) {
  const std::vector<check::Result> gateResults = {
      {Status::SkipHost, "Skipping check on host host-d because dravinctl is not installed"},
      {Status::Failure,
       "Failed to detect whether dravinctl is install on host host-e: No collector found with ID dravinctlInfo on host "
       "host-e"},
  };
  {
    util::MemFileSystem fs;
    auto r = open(fs, testing::FiveHostReport());
    auto m = GetMaster(*r);
    EXPECT_EQ(m.DravinID, testing::kMasterID);
    EXPECT_EQ(m.Host, "host-a");
    // A master was found, and the gate results are still handed over; it is up to the caller
    // whether to show them.
    EXPECT_EQ(m.Results, gateResults);
  }
  {
    util::MemFileSystem fs;
    auto b = testing::FiveHostReport();
    // BROKEN fails while host-c is visited, so its warning precedes the results of host-d and
    // host-e, and the verdict on two masters comes last. DravinID and Host stay empty, since
    // neither master is preferred.
    b.Nodes("host-c", {{"SECONDMASTER", Role::Master, 3306}, {"BROKEN", Role::Leaf, 0, 0, "describe failed"}});
    auto m = GetMaster(*open(fs, b));
    EXPECT_EQ(m.DravinID, "");
    EXPECT_EQ(m.Host, "");
    auto want = std::vector<check::Result>{
        {Status::Warning, "nodes unavailable on node BROKEN: describe failed"},
        gateResults[0],
        gateResults[1],
        {Status::Failure, std::string("report contains more than one master aggregator: nodes ") + testing::kMasterID +
                              ", SECONDMASTER"},
    };
    EXPECT_EQ(m.Results, want);
  }
  {
    util::MemFileSystem fs;
    auto b = testing::FiveHostReport();
    // Giving host-a just a leaf removes the only master. The failed listing on host-b does not
    // stop the search, which ends in a Skip.
    b.Nodes("host-a", {{testing::kLeafA1ID, Role::Leaf, 3307, 1}});
    b.Error("host-b", "nodes", "listing failed");
    auto m = GetMaster(*open(fs, b));
    EXPECT_EQ(m.DravinID, "");
    auto want = std::vector<check::Result>{
        {Status::Warning, "nodes unavailable on host host-b: listing failed"},
        gateResults[0],
        gateResults[1],
        {Status::Skip, "Skipping check because report contains no master aggregator"},
    };
    EXPECT_EQ(m.Results, want);
  }
}

}  // namespace
}  // namespace rigkit::report::checkers::helpers
