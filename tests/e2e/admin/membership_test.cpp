// The membership commands of the built dravin-admin (bootstrap-aggregator,
// add-aggregator, add-leaf, remove-aggregator, remove-leaf, show-aggregators,
// show-leaves) over loopback SSH hosts running the dravinctl simulator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "e2e/admin/lab_suite.h"
#include "support/text_match.h"
#include "world.h"

namespace rigkit::e2e::admin {
namespace {

using testing::Has;
using Json = nlohmann::json;

// Drives the commands that change or show cluster membership and checks each from several sides:
// exit code, the plan and result on standard output, errors on standard error, the dravinctl calls
// the simulator recorded, and the membership shown afterwards. The fixture starts each test from
// the standard cluster on three hosts; a test that needs another layout calls Reset, which
// replaces the nodes and ids_ together. Nodes to be added come from AddLoneNode and are outside
// ids_. Call counts run over the test since its last Reset, so checks after a second command take
// the total or the last entry.
#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

// Both the root password AddLoneNode gives a node by default and the text that must not turn up in
// the command's output.
constexpr const char* kNodePassword = "leaf-root-pw";

class Membership : public LabSuite<3> {
 protected:
  // A failed ASSERT in the base SetUp returns from that function only. Without the check here the
  // reset would go on with a lab that may be null.
  void SetUp() override {
    LabSuite<3>::SetUp();
    if (HasFatalFailure()) return;
    Reset(StandardCluster());
  }
  // Replaces the whole cluster; ids_ then follows the order of `nodes`, so ids_[1] is the second
  // spec's node whatever its host. A failed ASSERT leaves this function only: gtest skips the test
  // body if that happened during SetUp, but a test that calls Reset itself runs on.
  void Reset(const std::vector<NodeSpec>& nodes) {
    auto ids = Lab().Reset(nodes);
    ASSERT_TRUE(ids) << ids.error().What();
    ids_ = *ids;
    // The master's host seals the passwords handed to it, as a host whose
    // nodes were made with passwords would.
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(Lab().World().SecureKey(Lab().SimHost(i)));
  }
  // A running node of no cluster on host i, with a stored root password.
  std::string AddLoneNode(size_t host, int64_t port, const std::optional<std::string>& password = kNodePassword) {
    // The role Unknown is what makes the node a lone one. A test passes std::nullopt for a node
    // without a password.
    auto id = Lab().World().AddNode(Lab().SimHost(host), {.role = "Unknown", .port = port, .password = password});
    EXPECT_TRUE(id) << id.error().What();
    // The check above does not end the test, so a failed add yields an empty ID instead of reading
    // a missing value.
    return id ? *id : "";
  }
  // dravin-admin without DRAVIN_PASSWORD in its environment.
  testing::ProcessResult Admin(const std::vector<std::string>& args) const { return lab_->Admin(args); }
  // dravin-admin with DRAVIN_PASSWORD present and set to `value`, even empty.
  testing::ProcessResult AdminWithPassword(const std::string& value, const std::vector<std::string>& args) const {
    // The variable is set by /usr/bin/env and not through AdminWith, where an empty value would
    // remove it: an empty password and no password are different cases here.
    std::vector<std::string> full{"DRAVIN_PASSWORD=" + value, AdminPath()};
    full.insert(full.end(), args.begin(), args.end());
    return testing::RunProcess("/usr/bin/env", full, {.env = lab_->Env()});
  }
  // Goes through dravin-admin itself, so each use leaves a show call in the lab's record; count
  // calls by subcommand. With exceptions turned off, output that is no JSON comes back as a
  // discarded value.
  Json ShowJson(const std::string& what) const {
    auto r = Admin({what, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return Json::parse(r.out, nullptr, false);
  }
  bool LeafListed(const std::string& host, int64_t port) const {
    Json j = ShowJson("show-leaves");
    // The listing carries ports as strings, so the number is converted before the comparison: 3310
    // matches "3310". A row without one of the keys reads as an empty string and does not match.
    return std::ranges::any_of(j["leaves"], [&](const Json& l) {
      return l.value("host", "") == host && l.value("port", "") == std::to_string(port);
    });
  }
  std::vector<std::string> ids_;
};

TEST_F(Membership, FlagRulesRefuseBeforeAnythingIsContacted) {
  // Sixteen characters, above the minimum of ten, so these cases are refused for the combination
  // of flags and not for the length. "ABC" in the table is the one that is too short.
  const std::string id = "ABCDEF0123456789";
  // The table also fixes which rule wins: remove-aggregator with only --port is told that the node
  // is missing, not that --port is out of place, and --port beside --dravin-id is refused even
  // when --host is given.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add-leaf", "--port", "3306"}, "add-leaf: --port has to be specified with a --host"},
      {{"add-aggregator", "--port", "3306"}, "add-aggregator: --port has to be specified with a --host"},
      {{"add-leaf", "--dravin-id", id, "--port", "3306"},
       "add-leaf: --dravin-id and --port cannot be specified together"},
      {{"add-aggregator", "--dravin-id", id, "--port", "3306"},
       "add-aggregator: --dravin-id and --port cannot be specified together"},
      {{"bootstrap-aggregator"}, "bootstrap-aggregator: the --dravin-id argument is required"},
      {{"bootstrap-aggregator", "--dravin-id", "ABC"}, "dravin-id must be at least 10 characters"},
      {{"remove-leaf"}, "remove-leaf: --dravin-id or --host is required specify a node to remove"},
      {{"remove-aggregator", "--port", "3306"},
       "remove-aggregator: --dravin-id or --host is required specify a node to remove"},
      {{"remove-leaf", "--dravin-id", id, "--port", "3306"},
       "remove-leaf: --dravin-id and --port cannot be specified together"},
      {{"remove-aggregator", "--dravin-id", id, "--host", "h", "--port", "3306"},
       "remove-aggregator: --dravin-id and --port cannot be specified together"},
      {{"show-leaves", "extra"}, "The following argument was not expected: extra"},
  };
  for (const auto& c : cases) {
    auto r = Admin(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << r.out;
    EXPECT_HAS(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  // Checked once after the loop, so a dravinctl call made by any of the cases would show.
  EXPECT_TRUE(Lab().Calls().empty());
}

TEST_F(Membership, BootstrapMakesTheMasterAndRefusesASecondOne) {
  // The standard cluster already has a master, so the test starts from two nodes of role Unknown
  // on two hosts.
  Reset({{.host = 0, .role = "Unknown", .port = 3306}, {.host = 1, .role = "Unknown", .port = 3306}});
  const std::string h1 = Lab().Hostname(0);
  auto r = Admin({"bootstrap-aggregator", "--dravin-id", ids_[0], "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Rigkit will perform the following actions on host " + h1 + ":");
  EXPECT_HAS(r.out, "Run 'dravinctl bootstrap-aggregator --host " + h1 + " --dravin-id " + ids_[0] + "'");
  EXPECT_HAS(r.out, "✓ Successfully ran 'dravinctl bootstrap-aggregator'");
  EXPECT_HAS(r.out, "Operation completed successfully");
  ASSERT_EQ(CallsOf("bootstrap-aggregator").size(), 1u);
  // A recorded call starts with the simulator's name of the host it ran on, so comparing that many
  // leading characters tells where the bootstrap ran.
  EXPECT_EQ(CallsOf("bootstrap-aggregator")[0].substr(0, Lab().SimHost(0).size()), Lab().SimHost(0));
  Json aggs = ShowJson("show-aggregators");
  ASSERT_EQ(aggs["aggregators"].size(), 1u) << aggs.dump();
  EXPECT_EQ(aggs["aggregators"][0]["masterAggregator"], "1");

  // A second master would start a second cluster.
  r = Admin({"bootstrap-aggregator", "--dravin-id", ids_[1], "--yes"});
  // --yes answers the confirmation but does not take the place of --force.
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out,
             "There is already a master aggregator in this cluster.\n"
             "Creating a new master aggregator would result in creation of a new cluster. The existing nodes will not "
             "be part of that cluster.\n"
             "If you wish to add a master aggregator to the existing cluster please promote an existing Child "
             "Aggregator as master.\n"
             "If you do not already have one, create an Aggregator before deleting the Master Aggregator.\n"
             "See the following link for reference: https://");
  EXPECT_HAS(r.out, "| " + ids_[0].substr(0, 10) + " | Master | " + h1 + " |");  // the masters' table
  EXPECT_EQ(r.err, "to proceed anyway, use --force\n");
  // Still the one call from the first bootstrap: the refusal came before dravinctl was run.
  EXPECT_EQ(CallsOf("bootstrap-aggregator").size(), 1u);

  r = Admin({"bootstrap-aggregator", "--dravin-id", ids_[1], "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "to proceed anyway, use --force\n");
  // In JSON the masters' table becomes a "nodes" record on standard output, while the refusal
  // stays on standard error, so the output can still be parsed.
  Json masters = Json::parse(r.out, nullptr, false);
  ASSERT_FALSE(masters.is_discarded()) << r.out;
  ASSERT_EQ(masters["nodes"].size(), 1u);
  EXPECT_EQ(masters["nodes"][0]["dravinId"], ids_[0]);
  EXPECT_EQ(masters["nodes"][0]["host"], h1);

  // --force goes on to the plan and the call, which the cluster refuses.
  r = Admin({"bootstrap-aggregator", "--dravin-id", ids_[1], "--force", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out, "Proceeding anyway by user request.");
  EXPECT_HAS(r.out, "Run 'dravinctl bootstrap-aggregator --host " + Lab().Hostname(1));
  EXPECT_HAS(r.out, "✘ Failed to run 'dravinctl bootstrap-aggregator'");
  EXPECT_HAS(r.err, "error running dravinctl");
}

TEST_F(Membership, BootstrapStopsWhenAHostCannotListItsNodes) {
  Reset({{.host = 0, .role = "Unknown"}});
  // The failing host holds no nodes at all, yet it must stop the command: without its listing
  // nobody can tell whether it has a master.
  ASSERT_TRUE(Lab().World().AddFault({.host = Lab().SimHost(2), .subcommand = "list-nodes", .exitCode = 3}));
  auto r = Admin({"bootstrap-aggregator", "--dravin-id", ids_[0], "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, Lab().Hostname(2));
  EXPECT_TRUE(CallsOf("bootstrap-aggregator").empty());
}

// Given only an ID, the command has to find the host that holds the node, ask there for the port,
// fetch the stored root password and run add-leaf on the master's host. The checks follow that
// path from the plan to the recorded calls.
TEST_F(Membership, AddLeafByIdFindsPortAndStoredPassword) {
  const std::string id = AddLoneNode(1, 3310);
  const std::string h2 = Lab().Hostname(1);
  auto r = Admin({"add-leaf", "--dravin-id", id, "--yes", "-vvv"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "Rigkit will perform the following actions on host " + Lab().Hostname(0) + ":");
  EXPECT_HAS(r.out, "Run 'dravinctl add-leaf --host " + h2 + " --port 3310 --user root --password ●●●●●●'");
  EXPECT_HAS(r.out, "✓ Successfully ran 'dravinctl add-leaf'");
  // The run above uses -vvv so that this also covers the most talkative output asked for in this
  // file.
  EXPECT_FALSE(Has(r.out + r.err, kNodePassword));
  auto describe = CallsOf("describe-node");
  ASSERT_EQ(describe.size(), 1u);
  EXPECT_HAS(describe[0], Lab().SimHost(1) + ": describe-node --dravin-id " + id + " --property Port");
  auto add = CallsOf("add-leaf");
  ASSERT_EQ(add.size(), 1u);
  // The plan shows a masked --password, but the call carries --secure-password with a sealed
  // value. Sealing needs the key that Reset put on the hosts.
  EXPECT_HAS(add[0], Lab().SimHost(0) + ": add-leaf --host " + h2 + " --port 3310 --user root --secure-password ");
  EXPECT_TRUE(LeafListed(h2, 3310));
}

// With --host the search for the ID is confined to that host. The node lives on the third host, so
// naming the second fails before any add-leaf, and naming the third succeeds.
TEST_F(Membership, AddLeafLooksForTheNodeOnTheHostNamed) {
  const std::string id = AddLoneNode(2, 3314);
  auto r = Admin({"add-leaf", "--dravin-id", id, "--host", Lab().Hostname(1), "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "failed to get properties for node " + id + " from host " + Lab().Hostname(1) + ": ");
  EXPECT_TRUE(CallsOf("add-leaf").empty());

  r = Admin({"add-leaf", "--dravin-id", id, "--host", Lab().Hostname(2), "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(LeafListed(Lab().Hostname(2), 3314));
}

TEST_F(Membership, AddLeafByAddressAndItsPasswords) {
  const std::string id = AddLoneNode(2, 3311);
  const std::string h3 = Lab().Hostname(2);
  // A wrong password: the call's error and the three hints.
  auto r = Admin({"add-leaf", "--host", h3, "--port", "3311", "-p", "not-the-password", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out, "✘ Failed to run 'dravinctl add-leaf'");
  EXPECT_HAS(r.err, "error running dravinctl");
  EXPECT_HAS(r.err, "Access denied for user 'root'");
  // The hints name the address as host and port, so the operator can see which node was tried.
  EXPECT_HAS(r.err, "\nCould not add leaf to cluster. Verify network connectivity between the node at " + h3 +
                        ":3311 and the master aggregator.\nPlease ensure that you have entered the correct password "
                        "for the node.\nIf the node does not yet exist, run 'dravin-admin create-node' and then retry "
                        "this command.\n");
  EXPECT_FALSE(Has(r.out + r.err, "not-the-password"));

  // An empty DRAVIN_PASSWORD counts as given: nothing fetched, nothing sent.
  r = AdminWithPassword("", {"add-leaf", "--dravin-id", id, "--yes"});
  // The node has a root password and none is sent, so the add fails; had the stored one been
  // fetched, it would have worked.
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out, "Run 'dravinctl add-leaf --host " + h3 + " --port 3311 --user root'");
  EXPECT_TRUE(CallsOf("print-secure-node-password").empty());

  // The right one through DRAVIN_PASSWORD, the address handed on as typed,
  // with a group.
  r = AdminWithPassword(kNodePassword,
                        {"add-leaf", "--host", h3, "--port", "3311", "--availability-group", "2", "--yes", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  auto add = CallsOf("add-leaf");
  ASSERT_FALSE(add.empty());
  // The failed attempts above are in the record as well, so only the last call belongs to this
  // run.
  EXPECT_HAS(add.back(), "add-leaf --host " + h3 + " --port 3311 --user root --secure-password ");
  EXPECT_HAS(add.back(), " --availability-group 2");
  Json leaves = ShowJson("show-leaves");
  bool inGroup2 = std::ranges::any_of(leaves["leaves"], [&](const Json& l) {
    return l["host"] == h3 && l["port"] == "3311" && l["availabilityGroup"] == "2";
  });
  EXPECT_TRUE(inGroup2) << leaves.dump();
}

TEST_F(Membership, AddAggregatorPicksTheOnlyLoneNodeAndRefusesWithExitOne) {
  // Made without a password, so the add can succeed with none in the plan.
  const std::string id = AddLoneNode(2, 3312, std::nullopt);
  // Declined in JSON mode: exit 1, the refusal's text on standard error.
  auto r = Admin({"add-aggregator", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(CallsOf("add-aggregator").empty());

  r = Admin({"add-aggregator", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Run 'dravinctl add-aggregator --host " + Lab().Hostname(2) + " --port 3312 --user root'");
  Json aggs = ShowJson("show-aggregators");
  bool listed = std::ranges::any_of(aggs["aggregators"], [&](const Json& a) {
    return a["host"] == Lab().Hostname(2) && a["port"] == "3312";
  });
  EXPECT_TRUE(listed) << aggs.dump();

  // With no node of role Unknown left the pick fails.
  r = Admin({"add-aggregator", "--yes"});
  // The node that was picked has joined as an aggregator, so the same command now finds no
  // candidate.
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(r.err.empty());
}

// The stored password is root's. For another user it must not be looked up, so the call goes out
// without one, fails, and the hint names the port found through the ID.
TEST_F(Membership, AddAggregatorWithAnotherUserFetchesNoPassword) {
  const std::string id = AddLoneNode(1, 3313);
  auto r = Admin({"add-aggregator", "--dravin-id", id, "--user", "admin", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out, "Run 'dravinctl add-aggregator --host " + Lab().Hostname(1) + " --port 3313 --user admin'");
  EXPECT_HAS(r.err, "Could not add aggregator to cluster. Verify network connectivity between the node at " +
                        Lab().Hostname(1) + ":3313 and the master aggregator.");
  EXPECT_TRUE(CallsOf("print-secure-node-password").empty());
}

TEST_F(Membership, RemoveLeafByIdWithForce) {
  const std::string leaf = ids_[2];  // host 2, port 3306
  const std::string h2 = Lab().Hostname(1);
  // Shows that the leaf is a member beforehand; otherwise its absence at the end would prove
  // nothing.
  ASSERT_TRUE(LeafListed(h2, 3306));
  auto r = Admin({"remove-leaf", "--dravin-id", leaf, "--force", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Rigkit will perform the following actions on host " + Lab().Hostname(0) + ":");
  // The newline ends the match right after --force, so an extra argument in the plan would fail
  // the check.
  EXPECT_HAS(r.out, "Run 'dravinctl remove-leaf --host " + h2 + " --port 3306 --force'\n");
  EXPECT_HAS(r.out, "✓ Successfully ran 'dravinctl remove-leaf'");
  auto calls = CallsOf("remove-leaf");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], Lab().SimHost(0) + ": remove-leaf --host " + h2 + " --port 3306 --force");
  EXPECT_FALSE(LeafListed(h2, 3306));

  // An unknown ID under --host says where it was looked for.
  r = Admin({"remove-leaf", "--dravin-id", leaf, "--host", Lab().Hostname(2), "--yes"});
  EXPECT_EQ(r.code, 1);
  // The leaf was on the second host and the search is confined to the third, so the error has to
  // name the third.
  EXPECT_HAS(r.err, "failed to get properties of id " + leaf + " from host " + Lab().Hostname(2) + ": ");
}

TEST_F(Membership, RemoveAggregatorByHostSendsNoPort) {
  Reset({{.host = 0, .role = "Master"}, {.host = 1, .role = "Aggregator"}, {.host = 2, .role = "Leaf", .group = 1}});
  const std::string h2 = Lab().Hostname(1);
  auto r = Admin({"remove-aggregator", "--host", h2, "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Run 'dravinctl remove-aggregator --host " + h2 + "'\n");
  EXPECT_HAS(r.out, "✓ Successfully ran 'dravinctl remove-aggregator --host " + h2 + "'");
  auto calls = CallsOf("remove-aggregator");
  ASSERT_EQ(calls.size(), 1u);
  // Compared whole, not as a part, which is what shows that no --port was added.
  EXPECT_EQ(calls[0], Lab().SimHost(0) + ": remove-aggregator --host " + h2);
  // The master counts as an aggregator, so one of two is left.
  EXPECT_EQ(ShowJson("show-aggregators")["aggregators"].size(), 1u);

  // The same again: dravinctl's failure comes back as it is.
  r = Admin({"remove-aggregator", "--host", h2, "--yes", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_HAS(r.err, "error running dravinctl");
}

TEST_F(Membership, ShowCommandsAndTheMasterLookup) {
  auto r = Admin({"show-leaves"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "✓ Successfully ran 'dravinctl show-leaves'");
  // The standard cluster has four leaves and two aggregators, one of them the master.
  EXPECT_EQ(ShowJson("show-leaves")["leaves"].size(), 4u);
  EXPECT_EQ(ShowJson("show-aggregators")["aggregators"].size(), 2u);
  // --ctl-host names the host to ask.
  r = Admin({"show-aggregators", "--ctl-host", Lab().Hostname(0), "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = Admin({"show-aggregators", "--ctl-host", "127.0.0.250"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "failed to find host 127.0.0.250: no host found with hostname 127.0.0.250");

  Reset({{.host = 0, .role = "Master"}});
  r = Admin({"show-leaves"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "No leaves found");
  r = Admin({"show-leaves", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // No leaves is an empty array under its key, not a missing key or an empty object.
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"leaves": []})"));

  Reset({{.host = 0, .role = "Unknown"}});
  r = Admin({"show-leaves"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "failed to find host with master: ");
  // The host "x" is never complained about: the master is looked for first, and there is none.
  r = Admin({"add-leaf", "--host", "x", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "failed to find host with master: ");
}

}  // namespace
}  // namespace rigkit::e2e::admin
