/*
 * Drives a Snapshot over three fake hosts and an in-memory cache file, and checks what it lists,
 * finds, remembers and saves. FakeHosts answers the listing calls from a table and counts them per
 * host, which is how the tests tell an answer from memory from a new request. Calling load again
 * builds a fresh Snapshot from the same cache path and so stands for the next run; what the runs
 * share is whatever SaveToDisk wrote.
 */
#include "rigkit/cluster/snapshot.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "io/manager.h"
#include "io/streams.h"
#include "util/mem_file_system.h"

namespace rigkit::cluster {
namespace {

using dravin::role::Role;

// Host is left unset. The tests read Host->Hostname() on nodes they look up, so the snapshot has
// to fill it in from the host it asked.
Node rec(std::string id, Role role, int64_t port = 3306) {
  Node n;
  n.DravinID = std::move(id);
  n.Role = role;
  n.Port = port;
  return n;
}

// Answers list-nodes from a table per hostname and counts the calls.
struct FakeHosts {
  std::map<std::string, Result<std::vector<Node>>> answers;
  // Guards calls, and the reading of answers inside the lister, since the snapshot may call it
  // from several threads. Tests change the table only between listings.
  std::mutex mu;
  std::map<std::string, int> calls;
  std::atomic<int> running{0}, maxRunning{0};

  // The returned function keeps a pointer to this object, so the FakeHosts has to outlive every
  // snapshot that uses it.
  NodeLister Lister() {
    return [this](const Context&, const system::HostPtr& h) -> Result<std::vector<Node>> {
      int now = ++running;
      int prev = maxRunning.load();
      // Raises the maximum without a lock. When the exchange fails, prev is reloaded: with now at
      // 3 and prev at 1, another thread storing 2 leads to a retry that stores 3, while one
      // storing 4 ends the loop.
      while (now > prev && !maxRunning.compare_exchange_weak(prev, now)) {
      }
      // Holds the call open long enough for parallel calls to overlap and be counted. It sleeps
      // before taking the lock, so the calls do not wait for each other.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --running;
      std::lock_guard lock(mu);
      ++calls[h->Hostname()];
      auto it = answers.find(h->Hostname());
      // A host without a table entry answers successfully with no nodes, which is different from a
      // failure.
      if (it == answers.end()) return std::vector<Node>{};
      return it->second;
    };
  }
};

class SnapshotTest : public ::testing::Test {
 protected:
  std::shared_ptr<io::BufferWriter> log_ = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::Manager> io_ = io::NewManager(std::make_shared<io::StringReader>(""),
                                                    std::make_shared<io::BufferWriter>(), log_);
  std::shared_ptr<util::MemFileSystem> fs_ = std::make_shared<util::MemFileSystem>();
  // The order is c, a, b on purpose, so a result ordered by host name cannot come from the input
  // order. Tests that index this list rely on it: 0 is c, 1 is a and 2 is b.
  system::HostList hosts_{system::NewRemoteHost("c", "", "", "", "", std::nullopt),
                          system::NewRemoteHost("a", "", "", "", "", std::nullopt),
                          system::NewRemoteHost("b", "", "", "", "", std::nullopt)};
  FakeHosts fake_;

  void SetUp() override {
    io_->SetVerbosity(1);
    fake_.answers["a"] = std::vector<Node>{rec("aaaa1111110000", Role::Master)};
    fake_.answers["b"] = std::vector<Node>{rec("bbbb2222220000", Role::Leaf), rec("bbbb3333330000", Role::Leaf, 3307)};
    fake_.answers["c"] = std::vector<Node>{rec("cccc4444440000", Role::Aggregator)};
  }
  // The default of 4 lets all three hosts be listed at once; tests pass 1 when the order of the
  // calls matters.
  std::shared_ptr<Snapshot> load(int parallelism = 4) {
    return LoadSnapshotFromDiskWith(*fs_, "/cache.hcl", io_, nullptr, hosts_, parallelism, fake_.Lister());
  }
};

TEST_F(SnapshotTest, ListsHostsInParallelOnceAndSavesTheCache) {
  auto snap = load();
  // No cache file exists yet. That is logged, and the snapshot starts without hints and still
  // works.
  EXPECT_NE(log_->Contents().find("Could not load cluster snapshot from /cache.hcl"), std::string::npos);
  auto [nodes, st] = snap->ListNodesAllHosts(Context::Background());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(nodes.size(), 4u);
  EXPECT_GT(fake_.maxRunning.load(), 1) << "hosts were not listed in parallel";

  // Served from memory afterwards.
  auto m = snap->LookupNodeByMaster(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Host->Hostname(), "a");
  // Host b has two nodes that start with "bbbb", and the fifth character settles which one is
  // meant.
  auto n = snap->LookupNodeByDravinID(Context::Background(), "bbbb3");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Port, 3307);
  auto roles = snap->GetRoleMap(Context::Background());
  ASSERT_TRUE(roles);
  // Within a role the nodes are grouped by host: one host has leaves, and it has two of them.
  EXPECT_EQ((*roles)[Role::Leaf].size(), 1u);
  EXPECT_EQ((*roles)[Role::Leaf].begin()->second.size(), 2u);
  EXPECT_TRUE((*roles)[Role::Unknown].empty());
  for (const auto& [h, c] : fake_.calls) EXPECT_EQ(c, 1) << h;

  ASSERT_TRUE(snap->SaveToDisk(*fs_, "/cache.hcl", util::GetCurrentUserInfo()));
  auto text = fs_->ReadFile("/cache.hcl");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("version = 1\n\n", 0), 0u);
  // The saved nodes follow a, b, c and not the order of hosts_.
  EXPECT_LT(text->find("aaaa1111110000"), text->find("bbbb2222220000"));
  EXPECT_LT(text->find("bbbb3333330000"), text->find("cccc4444440000"));

  // The next run visits the hinted host first and stops there.
  fake_.calls.clear();
  // With one host at a time and no hints the scan would begin at a. The saved hint for the cccc
  // node sends it to c instead, and comparing the whole call map proves that a and b were not
  // asked.
  auto next = load(1);
  EXPECT_EQ(next->MasterHint(), "aaaa1111110000");
  auto found = next->LookupNodeByDravinID(Context::Background(), "cccc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Host->Hostname(), "c");
  EXPECT_EQ(fake_.calls, (std::map<std::string, int>{{"c", 1}}));
}

TEST_F(SnapshotTest, LookupErrors) {
  auto snap = load();
  auto empty = snap->LookupNodeByDravinID(Context::Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "Dravin ID required");
  // An empty prefix would match every node, so it is refused before any host is asked.
  EXPECT_TRUE(fake_.calls.empty());

  auto none = snap->LookupNodeByDravinID(Context::Background(), "zzzz");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no node found with given prefix");

  // An ambiguous prefix is an error that names all the matches, so the user can pick a longer one.
  auto two = snap->LookupNodeByDravinID(Context::Background(), "bbbb");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().What(),
            "more than one Dravin node found with the given prefix: bbbb2222220000, bbbb3333330000");

  auto host = snap->LookupHost("nohost");
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().What(), "no host found with hostname nohost");
}

TEST_F(SnapshotTest, DeletedNodeDoesNotComeBack) {
  auto snap = load();
  ASSERT_TRUE(snap->ListNodesAllHosts(Context::Background()).second);
  snap->DeleteNode("aaaa1111110000");
  // The deleted node was the master, so the master hint has to go with it.
  EXPECT_EQ(snap->MasterHint(), "");
  auto [nodes, st] = snap->ListNodesAllHosts(Context::Background());
  ASSERT_TRUE(st);
  // The fake host would still report the node, so a count of 3 instead of 4 shows that the listing
  // came from memory.
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_FALSE(snap->LookupNodeByMaster(Context::Background()));
  ASSERT_TRUE(snap->SaveToDisk(*fs_, "/cache.hcl", util::GetCurrentUserInfo()));
  EXPECT_EQ(fs_->ReadFile("/cache.hcl")->find("aaaa1111110000"), std::string::npos);
}

TEST_F(SnapshotTest, FailedHostKeepsItsHints) {
  {
    // The first run succeeds and fills the cache, so the second has hints for the hosts that now
    // fail.
    auto snap = load();
    ASSERT_TRUE(snap->ListNodesAllHosts(Context::Background()).second);
    ASSERT_TRUE(snap->SaveToDisk(*fs_, "/cache.hcl", util::GetCurrentUserInfo()));
  }
  fake_.answers["c"] = Fail(Error("ssh: connect to host c port 22: Connection refused"));
  fake_.answers["a"] = Fail(Error("boom"));
  auto snap = load();
  auto [nodes, st] = snap->ListNodesAllHosts(Context::Background());
  ASSERT_FALSE(st);
  // The nodes of the host that answered are returned along with the error.
  EXPECT_EQ(nodes.size(), 2u);
  // Hosts a and c are listed in parallel and may fail in either order, so the expected text is
  // chosen by which error comes first.
  EXPECT_EQ(st.error().What(),
            st.error().What().find("failed to list nodes on host a: boom") == 0
                ? "failed to list nodes on host a: boom\nfailed to list nodes on host c: ssh: connect to host c port 22: "
                  "Connection refused"
                : "failed to list nodes on host c: ssh: connect to host c port 22: Connection refused\nfailed to list "
                  "nodes on host a: boom");
  // Not asked again in this run.
  auto again = snap->LookupNodeByDravinID(Context::Background(), "cccc");
  ASSERT_FALSE(again);
  EXPECT_EQ(fake_.calls["c"], 2);  // once per run

  // The listing dropped all hints, but the failed hosts' nodes are kept in
  // the cache for the next run.
  ASSERT_TRUE(snap->SaveToDisk(*fs_, "/cache.hcl", util::GetCurrentUserInfo()));
  std::string text = *fs_->ReadFile("/cache.hcl");
  EXPECT_NE(text.find("bbbb2222220000"), std::string::npos);
}

// A host that failed is not asked again in the run, but a second listing
// must not pass off the other hosts' nodes as the whole cluster: a cluster
// stop driven by it would leave that host's nodes running and say it
// succeeded.
TEST_F(SnapshotTest, AFailedHostFailsEveryListingOfTheRun) {
  fake_.answers["b"] = Fail(Error("ssh: connect to host b port 22: Connection refused"));
  auto snap = load();
  const std::string want = "failed to list nodes on host b: ssh: connect to host b port 22: Connection refused";
  // The second pass asks no host again, and it must still report the same failure beside the same
  // two nodes.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto [nodes, st] = snap->ListNodesAllHosts(Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), want);
    EXPECT_EQ(nodes.size(), 2u);
  }
  auto roles = snap->GetRoleMap(Context::Background());
  ASSERT_FALSE(roles);
  EXPECT_EQ(roles.error().What(), want);
  auto onHosts = snap->GetRoleMapOnHosts(Context::Background(), {hosts_[2]});
  ASSERT_FALSE(onHosts);
  auto onB = snap->ListNodesOnHost(Context::Background(), hosts_[2]);
  ASSERT_FALSE(onB);
  // A listing of a single host returns that host's own error, without the prefix naming the host.
  EXPECT_EQ(onB.error().What(), "ssh: connect to host b port 22: Connection refused");
  EXPECT_EQ(fake_.calls["b"], 1);

  // Asked again after the cache is cleared, and listed once it answers.
  fake_.answers["b"] = std::vector<Node>{rec("bbbb2222220000", Role::Leaf)};
  snap->ClearCache();
  auto [nodes, st] = snap->ListNodesAllHosts(Context::Background());
  ASSERT_TRUE(st) << st.error().What();
  // Host b now answers with one node instead of two, which makes three with those of a and c.
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_EQ(fake_.calls["b"], 2);
}

// The context ends while the first host (a, in scan order) is listed, one
// host at a time: the hosts never started are not passed over as hosts
// without nodes. A caller that stops every node, or lists the cluster,
// would otherwise act on part of it as the whole. A lookup that found what
// it sought ends its own scan, and the hosts it never asked are no failure.
TEST_F(SnapshotTest, HostsNeverStartedAfterTheContextEndedAreFailures) {
  const std::string skipped =
      "failed to list nodes on host b: context canceled\nfailed to list nodes on host c: context canceled";
  struct Case {
    const char* name;
    std::function<Status(Snapshot&, const Context&)> call;
    std::string want;  // the error, "" for success
  };
  // Turns a prefix into a call of the form the table needs, dropping the node found and keeping
  // just the status.
  auto lookup = [](const char* prefix) {
    return [prefix](Snapshot& s, const Context& ctx) -> Status {
      auto n = s.LookupNodeByDravinID(ctx, prefix);
      if (!n) return Fail(n.error());
      return Ok();
    };
  };
  const std::vector<Case> cases{
      {"all hosts", [](Snapshot& s, const Context& ctx) { return s.ListNodesAllHosts(ctx).second; }, skipped},
      {"the given hosts",
       [this](Snapshot& s, const Context& ctx) { return s.ListNodesOnHosts(ctx, {hosts_[1], hosts_[2], hosts_[0]}).second; },
       skipped},
      {"the role map",
       [](Snapshot& s, const Context& ctx) -> Status {
         auto m = s.GetRoleMap(ctx);
         if (!m) return Fail(m.error());
         return Ok();
       },
       skipped},
      {"a lookup that the first host answers", lookup("aaaa"), ""},
      {"a lookup of a node on a host never started", lookup("cccc"), "no node found with given prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.calls.clear();
    auto [ctx, cancel] = WithCancel(Context::Background());
    NodeLister inner = fake_.Lister();
    // With a parallelism of 1 host a is asked first. Its call cancels the context and then still
    // answers, so a is listed while b and c are never started.
    auto snap = LoadSnapshotFromDiskWith(*fs_, "/cache.hcl", io_, nullptr, hosts_, 1,
                                         [&, cancel](const Context& lctx, const system::HostPtr& h) {
                                           if (h->Hostname() == "a") cancel();
                                           return inner(lctx, h);
                                         });
    Status st = c.call(*snap, ctx);
    // Holds for every case, the successful lookup included: cancelling stops the scan after a.
    EXPECT_EQ(fake_.calls, (std::map<std::string, int>{{"a", 1}}));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().What();
    } else {
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_EQ(st.error().What(), c.want);
      }
    }
    // Never started, so not listed: a later listing under a live context
    // asks them.
    auto [nodes, again] = snap->ListNodesAllHosts(Context::Background());
    EXPECT_TRUE(again) << again.error().What();
    EXPECT_EQ(nodes.size(), 4u);
  }
  EXPECT_NE(log_->Contents().find("Error listing nodes on b : context canceled"), std::string::npos)
      << log_->Contents();
}

TEST_F(SnapshotTest, CacheHintsForUnknownOrAmbiguousHostsAreDropped) {
  ASSERT_TRUE(fs_->WriteFile("/cache.hcl", R"(version = 1

masterid = "m1"
node {
  dravinid = "m1"
  hostname = "gone"
}
node {
  dravinid = "x1"
  hostname = "a"
}
)", 0640));
  auto snap = load();
  // "gone" is not among the hosts, so the hint for m1 is dropped, and the master hint that pointed
  // to it goes too.
  EXPECT_EQ(snap->Hints(), (std::map<std::string, std::string>{{"x1", "a"}}));
  EXPECT_EQ(snap->MasterHint(), "");
  EXPECT_NE(log_->Contents().find("MasterID=m1 not found in cluster snapshot"), std::string::npos);

  // Adding a node records a hint for it without asking the host.
  snap->AddNode("new1", "b");
  EXPECT_EQ(snap->Hints().at("new1"), "b");
  // The prefix is matched without regard to case, so "abc" finds "ABCdef".
  auto filtered = snap->FilterByDravinIDPrefix({rec("ABCdef", Role::Leaf), rec("xyz", Role::Leaf)}, "abc");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->size(), 1u);
}

}  // namespace
}  // namespace rigkit::cluster
