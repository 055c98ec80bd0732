// unregister-host end to end, with nodes on a host played by the dravinctl
// simulator.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/rigkit_config/sandbox.h"
#include "support/dravinctl_world.h"
#include "support/text_match.h"

namespace rigkit::e2e::hostreg {
namespace {

using testing::Has;

// Being a macro, it reports a failure at the caller's line. Both arguments are expanded again in
// the failure message, so pass expressions without side effects.
#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

// Each test starts with mgmt already registered and without nodes; a test that needs nodes adds
// them to world_ itself.
class Unregister : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests may rely on world_ being
  // set and the host being registered.
  void SetUp() override {
    auto world = testing::DravinctlWorld::Create();
    ASSERT_TRUE(world) << "the dravinctl simulator's world could not be made: " << world.error().What();
    world_.emplace(std::move(*world));
    ASSERT_TRUE(world_->AddHost("mgmt"));
    for (const auto& kv : world_->EnvFor("mgmt")) {
      // Splits at the first '=', so a value may hold more of them: "A=b=c" gives key A and value
      // "b=c". The variables must be in place before the first Program call below.
      auto i = kv.find('=');
      sb_.env[kv.substr(0, i)] = kv.substr(i + 1);
    }
    // The management host itself, with the simulator as its dravinctl.
    auto r = sb_.Program({"register-host", "--yes", "--localhost", "--cluster-hostname", "mgmt", "--dravinctl-path",
                          testing::DravinctlSimPath()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  std::optional<testing::DravinctlWorld> world_;
  Sandbox sb_;
};

TEST_F(Unregister, HostWithNodesAsksTwiceAndPrintsTheRegisterCommand) {
  ASSERT_TRUE(world_->AddNode("mgmt", testing::SimNode{.role = "Master"}));
  // Taken after registration, so it is the state that a declined run must leave byte for byte.
  const std::string before = sb_.Read(sb_.StatePath());

  // Declining the second question changes nothing.
  auto r = sb_.Program({"unregister-host", "--host", "mgmt"}, "y\nn\n");
  // Declining exits with 2, unlike the refused arguments in FlagRulesAndUnknownHost, which exit
  // with 1.
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_HAS(r.out, "Rigkit will perform the following actions:\n  · Unregister host mgmt\n\nWould you like to continue?");
  EXPECT_HAS(r.out, "The following hosts have one or more nodes:\n  · mgmt\n\nAre you sure you would like to unregister "
                    "these hosts?");
  EXPECT_HAS(r.out, "Changes aborted");
  EXPECT_EQ(sb_.Read(sb_.StatePath()), before);

  r = sb_.Program({"unregister-host", "--host", "mgmt"}, "y\ny\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "Removing 1 host");
  EXPECT_HAS(r.out, "✓ Successfully unregistered 1 host\n");
  // The command names the host with --host, though SetUp registered it through --cluster-hostname,
  // and leaves out --yes.
  EXPECT_HAS(r.out, "If you want to re-register the hosts use the following commands:\n\n"
                    "dravin-rigkit-config register-host '--host' 'mgmt' '--localhost' '--dravinctl-path' '" +
                        testing::DravinctlSimPath() + "'\n\n");
  EXPECT_HAS(r.out, "Operation completed successfully");
  r = sb_.Program({"list-hosts", "-q"});
  EXPECT_EQ(r.out, "");
}

TEST_F(Unregister, HostWithoutNodesAsksOnceAndJSONPrintsOnlyTheRecord) {
  auto r = sb_.Program({"unregister-host", "--all", "--yes", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Compared whole, so a progress or success line on standard output would fail here.
  EXPECT_EQ(r.out, "{}\n");
  r = sb_.Program({"list-hosts", "--json"});
  EXPECT_EQ(r.out, "{\n  \"hosts\": []\n}\n");

  // The host is gone by now: --all with nothing left still succeeds, counting 0.
  r = sb_.Program({"unregister-host", "--all", "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "✓ Successfully unregistered 0 hosts\n");
}

TEST_F(Unregister, FlagRulesAndUnknownHost) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"unregister-host"}, "one of --host or --all is required\n"},
           {{"unregister-host", "--host", "mgmt", "--all"}, "argument --host may not be used with --all\n"},
           {{"unregister-host", "--host", "ghost"}, "no host found with hostname ghost\n"},
       }) {
    // Both answers are supplied although no question is expected; the last check shows that the
    // refusal came before the first one.
    auto r = sb_.Program(c.args, "y\ny\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(Has(r.out, "Would you like to continue?"));
  }
}

}  // namespace
}  // namespace rigkit::e2e::hostreg
