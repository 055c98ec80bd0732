// The cluster snapshot over three loopback hosts whose dravinctl is the
// simulator: found in parallel, each host listed once per run, and the node
// cache written at the end of one run steering the next.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e/env/lab.h"
#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "support/running_count.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"
#include "util/user_info.h"

namespace rigkit::e2e::env {
namespace {

using dravin::role::Role;

// The most `list-nodes` commands running at one moment below the SSH layer.
struct ListingsAtOnce : rigkit::testing::RunningCount {
  // Wraps a commander so that listing commands are counted and others pass through untouched. The
  // lambdas keep a raw pointer to this object, so it must outlive the commands made through them.
  util::commander::CommanderMiddleware Middleware() {
    return [this](util::commander::Commander next) -> util::commander::Commander {
      return [this, next](const Context& ctx, const std::string& p, const std::vector<std::string>& a) {
        util::commander::CmdPtr cmd = next(ctx, p, a);
        bool listing = false;
        // A substring match also finds the subcommand when it is embedded in a longer argument,
        // such as a whole remote command line.
        for (const auto& arg : a) listing = listing || arg.find("list-nodes") != std::string::npos;
        if (!listing) return cmd;
        return util::commander::CmdPtr(std::make_unique<Counting>(std::move(cmd), this));
      };
    };
  }
  struct Counting : rigkit::testing::CountedCmd {
    using CountedCmd::CountedCmd;
    // Goes through this wrapper's own Start and Wait, so a command run in one call takes the same
    // path as one started and awaited separately. A failed start reports code -1 and skips Wait.
    util::commander::ExitResult Run() override {
      if (auto pid = Start(); !pid) return {.code = -1, .status = Fail(pid.error())};
      return Wait();
    }
  };
};

// Holds what outlasts a single run: the hosts, the cache file path, the listing counter and the
// connection managers. Each call to Run adds a fresh manager and snapshot on top, so two calls in
// one test behave like two consecutive program runs that share only the cache file and the hosts.
class SnapshotE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = Lab::Create(3);
    ASSERT_TRUE(lab) << lab.error().What();
    lab_ = std::move(*lab);
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(lab_->SetDravinctlUser(i, lab_->Users().login));
      hosts_.push_back(lab_->Host(i, lab_->Users().login.name));
    }
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/rigkit_snapshot_e2eXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Only the path is set here; the fixture puts no file there, so the first run starts without a
    // saved cache.
    cachePath_ = dir_ + "/rigkit-cache.hcl";
  }
  void TearDown() override {
    // Managers close before the directory goes, because their session directories lie inside it.
    // The close result is dropped so that a failure there does not keep the directory from being
    // removed.
    for (auto& cm : managers_) (void)cm->Close(Context::Background());
    std::filesystem::remove_all(dir_);
  }

  // One run of a program: its connection manager and its snapshot, loaded
  // from the node cache.
  std::shared_ptr<cluster::Snapshot> Run(int parallelism) {
    // The number of managers so far names the directory: session0 for the first run, session1 for
    // the second. It must be read before the push_back below, and it stays unique because managers
    // are not removed during a test.
    std::string session = dir_ + "/session" + std::to_string(managers_.size());
    std::filesystem::create_directory(session);
    auto cm = config::connection_manager::NewConnectionManager(
        fs_, util::commander::NewCommander({listings_.Middleware(), util::commander::Execer}), io_,
        lab_->Ssh().SshPath(), session, 10);
    managers_.push_back(cm);
    return cluster::LoadSnapshotFromDisk(*fs_, cachePath_, io_, cm, hosts_, parallelism);
  }

  // list-nodes calls per host so far.
  std::map<std::string, int> Listings() {
    // The counts run over the whole life of the world, not one run, so a test that wants a single
    // run's share compares two results. A host that was never listed has no entry.
    std::map<std::string, int> out;
    auto calls = lab_->World().Calls();
    // ASSERT macros need a void function, so a failed read is recorded with EXPECT and an empty
    // map is returned.
    EXPECT_TRUE(calls) << calls.error().What();
    if (!calls) return out;
    for (const auto& c : *calls) {
      if (c.subcommand == "list-nodes") ++out[c.host];
    }
    return out;
  }

  std::unique_ptr<Lab> lab_;
  system::HostList hosts_;
  std::string dir_, cachePath_;
  std::shared_ptr<util::OsFileSystem> fs_ = std::make_shared<util::OsFileSystem>();
  std::shared_ptr<io::Manager> io_ = io::NewManager(std::make_shared<io::StringReader>(""),
                                                    std::make_shared<io::BufferWriter>(),
                                                    std::make_shared<io::BufferWriter>());
  std::vector<std::shared_ptr<config::connection_manager::ConnectionManager>> managers_;
  ListingsAtOnce listings_;
};

TEST_F(SnapshotE2E, FindsNodesAcrossHostsOncePerRunAndKeepsTheCache) {
  auto& world = lab_->World();
  // Four nodes on three hosts, two of them on host2, let the later checks tell one listing per
  // host from one listing per node.
  auto master = world.AddNode("host1", {.role = "Master", .port = 3306});
  auto leaf1 = world.AddNode("host2", {.role = "Leaf", .port = 3306});
  auto leaf2 = world.AddNode("host2", {.role = "Leaf", .port = 3307});
  auto agg = world.AddNode("host3", {.role = "Aggregator", .port = 3306});
  for (const auto* id : {&master, &leaf1, &leaf2, &agg}) ASSERT_TRUE(*id) << id->error().What();
  // Slow listings, so that listings of different hosts overlap when they run
  // in parallel.
  ASSERT_TRUE(world.AddFault({.subcommand = "list-nodes", .delayMs = 1000}));

  {
    // A limit of 4 exceeds the three hosts, so it does not hold any listing back.
    auto snap = Run(4);
    auto [nodes, st] = snap->ListNodesAllHosts(Context::Background());
    ASSERT_TRUE(st) << st.error().What();
    // Keying by ID makes the comparison independent of the order in which hosts answer.
    std::map<std::string, std::string> hostOf;
    for (const auto& n : nodes) hostOf[n.DravinID] = n.Host->Hostname();
    EXPECT_EQ(hostOf, (std::map<std::string, std::string>{
                          {*master, "host1"}, {*leaf1, "host2"}, {*leaf2, "host2"}, {*agg, "host3"}}));
    // Listings run one after another would leave the peak at 1, so at least two must have
    // overlapped.
    EXPECT_GT(listings_.peak.load(), 1) << "hosts were not listed in parallel";

    // Everything else of the run is answered from what was listed.
    ASSERT_TRUE(snap->ListNodesAllHosts(Context::Background()).second);
    auto m = snap->LookupNodeByMaster(Context::Background());
    ASSERT_TRUE(m) << m.error().What();
    EXPECT_EQ(m->DravinID, *master);
    auto roles = snap->GetRoleMap(Context::Background());
    ASSERT_TRUE(roles);
    EXPECT_EQ((*roles)[Role::Leaf].begin()->second.size(), 2u);
    // Two full listings, a master lookup and a role map have been requested by now, yet each host
    // stands at 1, host2 with its two nodes included.
    EXPECT_EQ(Listings(), (std::map<std::string, int>{{"host1", 1}, {"host2", 1}, {"host3", 1}}));

    ASSERT_TRUE(snap->SaveToDisk(*fs_, cachePath_, util::GetCurrentUserInfo()));
  }
  std::stringstream text;
  text << std::ifstream(cachePath_).rdbuf();
  EXPECT_TRUE(text.str().starts_with("version = 1\n\nmasterid = \"" + *master + "\"\n")) << text.str();
  std::vector<std::string> ids = {*master, *leaf1, *leaf2, *agg};
  // Generated IDs need not sort in creation order, so they are sorted to match the order expected
  // in the file.
  std::sort(ids.begin(), ids.end());
  size_t at = 0;
  for (const auto& id : ids) {  // node blocks by Dravin ID
    // Each search starts at the previous hit, so an ID that occurs only before that point yields
    // npos and fails the test.
    size_t next = text.str().find("\"" + id + "\"", at);
    ASSERT_NE(next, std::string::npos) << id << "\n" << text.str();
    at = next;
  }

  // The next run reads the hints and asks the aggregator's host only.
  auto before = Listings();
  // This snapshot is a new object with a new manager, so what it knows at the start comes from the
  // saved file.
  auto snap = Run(1);
  EXPECT_EQ(snap->Hints().size(), 4u);
  EXPECT_EQ(snap->MasterHint(), *master);
  // Looks the node up by the first 12 characters of its ID, so the hint has to be found from a
  // prefix.
  auto n = snap->LookupNodeByDravinID(Context::Background(), agg->substr(0, 12));
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(n->Host->Hostname(), "host3");
  auto after = Listings();
  // The first run left each host at 1, so host3 must now read 2 while host1 and host2 stay at 1; a
  // search of all hosts would have raised those too.
  EXPECT_EQ(after["host3"], before["host3"] + 1);
  EXPECT_EQ(after["host1"], before["host1"]);
  EXPECT_EQ(after["host2"], before["host2"]);
}

}  // namespace
}  // namespace rigkit::e2e::env
