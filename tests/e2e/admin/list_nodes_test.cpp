// list-nodes of the built dravin-admin over the loopback lab.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/admin/admin_lab.h"
#include "support/text_match.h"

namespace rigkit::e2e::admin {
namespace {

using testing::Has;

class AdminListNodes : public AdminSuite {};

TEST_F(AdminListNodes, FiltersQuietAndJson) {
  ASSERT_TRUE(Lab().World().AddNode(Lab().SimHost(2), {.port = 3310, .processState = "Stopped"}));
  struct Case {
    std::vector<std::string> filter;
    size_t count;
  } cases[] = {
      {{}, 7},
      {{"--role", "leaf"}, 4},
      {{"-r", "MASTER"}, 1},
      {{"--process-state", "stopped"}, 1},
      {{"-p", "running", "--role", "unknown"}, 0},
      {{"--availability-group", "2"}, 2},
      {{"--availability-group", "0"}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.filter));
    std::vector<std::string> args{"list-nodes", "--json"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    auto r = Lab().Admin(args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("nodes").size(), c.count) << r.out;

    args[1] = "-q";
    r = Lab().Admin(args);
    ASSERT_EQ(r.code, 0) << r.err;
    size_t lines = 0;
    for (const auto& n : j["nodes"]) {
      EXPECT_TRUE(Has(r.out, n.at("dravinId").get<std::string>() + "\n")) << r.out;
      ++lines;
    }
    EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), lines) << r.out;
  }
  auto r = Lab().Admin({"list-nodes", "--json", "--role", "leaf"});
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["nodes"][0].at("host"), Lab().Hostname(1));
  EXPECT_EQ(j["nodes"][0].at("role"), "Leaf");

  r = Lab().Admin({"list-nodes", "--quiet", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "the --quiet/-q argument may not be used with --json/-j\n");
  r = Lab().Admin({"list-nodes", "--availability-group", "two"});
  EXPECT_EQ(r.err, "invalid value \"two\" for --availability-group: not an integer\n");
}

TEST_F(AdminListNodes, ADownHostIsReportedAndTheRestListed) {
  ASSERT_TRUE(Lab().Ssh(2).Stop());
  auto r = Lab().Admin({"list-nodes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "✘ Failed to list nodes on all hosts: ")) << r.out;
  // The table shows the first ten characters of each ID.
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(Has(r.out, "| " + ids_[i].substr(0, 10) + " |")) << r.out;
  EXPECT_FALSE(Has(r.out, ids_[4].substr(0, 10))) << r.out;

  // In JSON only the record.
  r = Lab().Admin({"list-nodes", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out).at("nodes").size(), 4u);
}

// The master's host answers nothing to `dravinctl env` (the login user is an
// ordinary user, so the level check asks it): the check runs out of time,
// which says nothing of whether dravinctl is there, so that host is a
// failure named in the listing, not a host without nodes.
TEST_F(AdminListNodes, AHostWhoseDravinctlEnvHangsIsAFailureNotAnEmptyHost) {
  // Longer than the level check's whole time, short enough to end by itself
  // soon after the test.
  ASSERT_TRUE(Lab().World().AddFault({.host = Lab().SimHost(0), .subcommand = "env", .delayMs = 70000}));
  FaultsClearedAtEnd clear{Lab()};
  auto r = Lab().Admin({"list-nodes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "✘ Failed to list nodes on all hosts: ")) << r.out;
  EXPECT_TRUE(Has(r.out + r.err, "could not determine dravinctl group")) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, "No nodes found")) << r.out;
  // The other hosts are listed; the master's host's nodes are not.
  for (size_t i = 2; i < 6; ++i) EXPECT_TRUE(Has(r.out, "| " + ids_[i].substr(0, 10) + " |")) << r.out;
  EXPECT_FALSE(Has(r.out, ids_[0].substr(0, 10))) << r.out;
}

// An interrupt while one host still answers is not that host's failure:
// the listing would be part of the cluster shown as all of it, so the run
// ends as an interrupt, with no record.
TEST_F(AdminListNodes, AnInterruptMidScanIsNoListing) {
  struct Case {
    const char* name;
    int signal;
    std::vector<std::string> args;
  } cases[] = {
      {"ctrl-c", SIGINT, {"list-nodes"}},
      {"terminated, json", SIGTERM, {"list-nodes", "--json"}},
      {"hangup, quiet", SIGHUP, {"list-nodes", "-q"}},
  };
  FaultsClearedAtEnd clear{Lab()};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Lab().World().ClearFaults());
    // The last host answers long after the signal; the others at once.
    ASSERT_TRUE(Lab().World().AddFault({.host = Lab().SimHost(2), .subcommand = "list-nodes", .delayMs = 20000}));
    auto r = Lab().InterruptDuring(c.args, 2, "list-nodes", c.signal);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "aborting (context canceled)")) << r.out << r.err;
    // Neither the table, the JSON record nor a bare ID of the hosts that did
    // answer.
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(Has(r.out, ids_[i].substr(0, 10))) << r.out;
    EXPECT_FALSE(Has(r.out, "\"nodes\"")) << r.out;
  }
}

}  // namespace
}  // namespace rigkit::e2e::admin
