// The master aggregator's view of the cluster against the suite's, and the
// dravinctl API gate in front of it.
#include <gtest/gtest.h>

#include "dravinctl/client/client.h"
#include "rigkit/cluster_access/local_cluster.h"
#include "rigkit/cluster_checks/check_cluster_view.h"
#include "rigkit/cluster_checks/require_min_dravinctl_api_version.h"
#include "world.h"

namespace rigkit::cluster_access_test {
namespace {

using dravinctl::client::ErrDravinctlAPIVersionNotSupported;

class ClusterView : public ::testing::Test {
 protected:
  // Master and child aggregator on h1, a leaf on h2; `ghost` is a host the
  // cluster knows and the suite does not.
  void SetUp() override {
    auto c = LocalCluster::Create({"h1", "h2"}, {"ghost"});
    ASSERT_TRUE(c) << c.error().What();
    c_ = std::move(*c);
    ASSERT_TRUE(c_->World().SetApiVersion(9));
    ASSERT_TRUE(Add("h1", "Master", 3306));
    ASSERT_TRUE(Add("h1", "Aggregator", 3307));
    ASSERT_TRUE(Add("h2", "Leaf", 3306));
  }
  Result<std::string> Add(const std::string& host, const std::string& role, int64_t port) {
    return c_->World().AddNode(host, {.role = role, .port = port});
  }
  Status Check() { return cluster_checks::CheckMAClusterView(Context::Background(), c_->Env()); }

  std::unique_ptr<LocalCluster> c_;
};

TEST_F(ClusterView, ConsistentClusterPasses) {
  auto st = Check();
  EXPECT_TRUE(st) << st.error().What();
  // The check only reads.
  for (const auto& line : c_->Ran()) {
    EXPECT_TRUE(line.starts_with("list-nodes") || line.starts_with("api-version") || line.starts_with("show-") ||
                line.starts_with("env"))
        << line;
  }
}

TEST_F(ClusterView, NodesOnAnUnregisteredHostAreListedSorted) {
  ASSERT_TRUE(Add("ghost", "Leaf", 3307));
  ASSERT_TRUE(Add("ghost", "Leaf", 3306));
  auto st = Check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "Discovered 2 Dravin nodes in the cluster which do not appear in 'dravin-admin list-nodes'.\n"
            "Make sure all nodes in the cluster are visible and online.\n"
            "The following nodes need to be added to the rigkit:\n"
            "  · ghost:3306 [Leaf]\n"
            "  · ghost:3307 [Leaf]");
  EXPECT_FALSE(st.error().Is(ErrDravinctlAPIVersionNotSupported));
}

TEST_F(ClusterView, NodesListedWithoutNodeIDCountAsUnseen) {
  // h1 reports its nodes without node IDs: the master among them is then
  // missing from the suite's view, and is named as an aggregator.
  auto inner = cluster::DefaultNodeLister(c_->Env().Io, c_->Env().ConnectionManager);
  c_->ResetSnapshot([inner](const Context& ctx, const system::HostPtr& h) -> Result<std::vector<cluster::Node>> {
    auto nodes = inner(ctx, h);
    if (nodes && h->Hostname() == "h1") {
      for (auto& n : *nodes) n.NodeID.clear();
    }
    return nodes;
  });
  auto st = Check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "Discovered 2 Dravin nodes in the cluster which do not appear in 'dravin-admin list-nodes'.\n"
            "Make sure all nodes in the cluster are visible and online.\n"
            "The following nodes need to be added to the rigkit:\n"
            "  · h1:3306 [Aggregator]\n"
            "  · h1:3307 [Aggregator]");
}

TEST_F(ClusterView, GateAndLookupFailuresComeBackUnchanged) {
  // A host below API 9 stops the check before the master is looked for.
  ASSERT_TRUE(c_->World().SetHostApiVersion("h2", 8));
  auto st = Check();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameIdentity(ErrDravinctlAPIVersionNotSupported)) << st.error().What();
  for (const auto& line : c_->Ran()) EXPECT_FALSE(line.starts_with("list-nodes")) << line;
  EXPECT_TRUE(cluster_checks::RequireMinDravinctlAPIVersion(Context::Background(), c_->Env(), 8));

  // A host whose api-version fails counts as version 1.
  ASSERT_TRUE(c_->World().SetHostApiVersion("h2", 9));
  ASSERT_TRUE(c_->World().AddFault({.host = "h1", .subcommand = "api-version", .stderrText = "x", .exitCode = 1}));
  st = cluster_checks::RequireMinDravinctlAPIVersion(Context::Background(), c_->Env(), 2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameIdentity(ErrDravinctlAPIVersionNotSupported));
  ASSERT_TRUE(c_->World().ClearFaults());

  // No master aggregator: the snapshot's error.
  ASSERT_TRUE(c_->World().Update([](testing::sim::World& w) {
    std::erase_if(w.cluster.members, [](const testing::sim::Member& m) { return m.role == "Master"; });
    return Ok();
  }));
  c_->ResetSnapshot();
  st = Check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "no master aggregator found in this cluster");
}

TEST_F(ClusterView, HostThatCannotBeListedEndsTheCheck) {
  ASSERT_TRUE(c_->World().AddFault({.host = "h2", .subcommand = "list-nodes", .stderrText = "no route", .exitCode = 1}));
  auto st = Check();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("failed to list nodes on host h2: ")) << st.error().What();
}

}  // namespace
}  // namespace rigkit::cluster_access_test
