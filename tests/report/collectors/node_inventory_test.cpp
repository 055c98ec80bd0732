/*
 * Runs CollectNodes, CollectDravinctlInfo and getPathStat against a simulated dravinctl and real
 * files in a scratch directory. The collector tests inspect the JSON a collector produced and, in
 * the main cases, also store the outcome in an in-memory file system and read it back, so that
 * collector and reader are held to one format. The node test builds up a single simulated world
 * step by step, so the order of its steps matters.
 */
#include "report/collectors/node_inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "collect_helpers.h"
#include "report/collectors/nodes.h"
#include "support/dravinctl_world.h"
#include "util/commander/exec_cmd.h"

namespace rigkit::report::collectors {
namespace {

using testhelp::LocalEnv;
using testhelp::ScopedPath;
using testhelp::ScratchDir;
using testhelp::StoreAndOpen;
using testhelp::SimHost;
using testing::DravinctlWorld;


// Goes through text, so the tests see keys and values as they are serialized. Needs an outcome
// with both Output and Data, since EXPECT_TRUE records a failure but does not stop the dereference
// after it.
nlohmann::json dataOf(const Collected& c) {
  EXPECT_TRUE(c.Output && c.Output->Data);
  return nlohmann::json::parse(c.Output->Data->dump());
}

TEST(NodesCollectorTest, AgainstTheSimulator) {
  SimHost sim;
  util::OsFileSystem fs;
  util::MemFileSystem store;
  auto env = LocalEnv(fs);
  env.Ctl = sim.Client(testing::DravinctlSimPath());

  // No nodes.
  auto empty = CollectNodes(Context::Background(), env, {});
  // Asserted rather than expected, because the next line dereferences Output.
  ASSERT_FALSE(empty.Err) << empty.Err->What();
  EXPECT_EQ(empty.Output->Data->dump(), "[]");
  auto r = StoreAndOpen(store, {{"nodes", empty}});
  auto nodes = NodesReader(*r, "h");
  ASSERT_TRUE(nodes);
  EXPECT_TRUE(nodes->empty());

  // Three nodes, one of which fails to describe.
  auto master = sim.world->AddNode("h1", {.role = "Master", .port = 3306});
  auto leaf1 = sim.world->AddNode("h1", {.role = "Leaf", .port = 3307});
  auto leaf2 = sim.world->AddNode("h1", {.role = "Leaf", .port = 3308});
  ASSERT_TRUE(master && leaf1 && leaf2);
  // Matching on the ID of leaf1 confines the fault to one node, so the master and leaf2 are still
  // described.
  ASSERT_TRUE(sim.world->AddFault(
      {.host = "h1", .subcommand = "describe-node", .match = *leaf1, .stderrText = "node is gone", .exitCode = 1}));
  auto three = CollectNodes(Context::Background(), env, {});
  ASSERT_FALSE(three.Err);
  auto data = dataOf(three);
  ASSERT_EQ(data.size(), 3u);
  // Entries are recognised by ID, so this loop relies on no order.
  for (const auto& n : data) {
    if (n["DravinID"] == *leaf1) {
      // The two keys are DravinID and Err: a node that could not be described carries no Props.
      EXPECT_EQ(n.size(), 2u) << n;
      EXPECT_NE(n["Err"].get<std::string>().find("node is gone"), std::string::npos);
    } else {
      EXPECT_FALSE(n.contains("Err"));
      EXPECT_EQ(n["Props"]["role"], n["DravinID"] == *master ? "Master" : "Leaf");
    }
  }
  r = StoreAndOpen(store, {{"nodes", three}});
  nodes = NodesReader(*r, "h");
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].Props->Role, dravin::role::Role::Master);

  // A failed listing fails the collector.
  ASSERT_TRUE(sim.world->AddFault({.host = "h1", .subcommand = "list-nodes", .stderrText = "broken", .exitCode = 2}));
  // A failed describe stays inside its node's entry, but without a listing there are no entries to
  // hold the error, so it becomes the Err of the whole outcome.
  auto failed = CollectNodes(Context::Background(), env, {});
  ASSERT_TRUE(failed.Err);
  EXPECT_NE(failed.Err->What().find("broken"), std::string::npos);
}

TEST(DravinctlInfoCollectorTest, Hosts) {
  SimHost sim;
  ScratchDir bin;
  std::filesystem::create_symlink(testing::DravinctlSimPath(), bin.Path("dravinctl"));
  // Mode 0644 lacks the execute bit, which gives the third block a file that exists but cannot be
  // run.
  bin.Script("broken/dravinctl", "#!/bin/sh\n", 0644);
  auto metadata = sim.world->PlaceNodeMetadataFile("h1");
  ASSERT_TRUE(metadata) << metadata.error().What();
  util::OsFileSystem fs;
  util::MemFileSystem store;

  {
    SCOPED_TRACE("installed, found on the search path");
    ScopedPath path(bin.Dir() + ":/usr/bin:/bin");
    auto env = LocalEnv(fs);
    // An empty client path leaves dravinctl to be found through the search path set above.
    env.Ctl = sim.Client("");
    auto got = CollectDravinctlInfo(Context::Background(), env, {});
    ASSERT_FALSE(got.Err);
    auto d = dataOf(got);
    EXPECT_EQ(d["Binary"]["path"], bin.Path("dravinctl"));
    EXPECT_EQ(d["envErr"], "");
    EXPECT_EQ(d["env"]["nodeMetadataFile"], *metadata);
    EXPECT_EQ(d["NodeMetadataFile"]["path"], *metadata);
    EXPECT_EQ(d["NodeMetadataFile"]["err"], "");
    EXPECT_EQ(d["LockFile"]["path"], *metadata + ".lock");
    EXPECT_EQ(d["LockFile"]["err"], "");
    auto r = StoreAndOpen(store, {{"dravinctlInfo", got}});
    EXPECT_TRUE(*IsDravinctlInstalled(*r, "h"));
  }
  {
    SCOPED_TRACE("without dravinctl");
    ScopedPath path("/usr/bin:/bin");
    auto env = LocalEnv(fs);
    env.Ctl = sim.Client("");
    auto got = CollectDravinctlInfo(Context::Background(), env, {});
    // A host without dravinctl is a valid finding, not a failure: the errors are kept inside the
    // data and Err stays unset.
    ASSERT_FALSE(got.Err);
    auto d = dataOf(got);
    EXPECT_EQ(d["Binary"]["path"], "");
    EXPECT_NE(d["Binary"]["err"], "");
    EXPECT_TRUE(d["env"].is_null());
    EXPECT_NE(d["envErr"], "");
    EXPECT_EQ(d["Config"]["path"], sim.cfg);
    // With no env answer there is no metadata path to look at, so both entries are null, while the
    // config path is still reported.
    EXPECT_TRUE(d["NodeMetadataFile"].is_null());
    EXPECT_TRUE(d["LockFile"].is_null());
    auto r = StoreAndOpen(store, {{"dravinctlInfo", got}});
    auto installed = IsDravinctlInstalled(*r, "h");
    // Separates a reader that failed from one that answered false.
    ASSERT_TRUE(installed);
    EXPECT_FALSE(*installed);
  }
  {
    SCOPED_TRACE("configured path not executable");
    auto env = LocalEnv(fs);
    env.Ctl = sim.Client(bin.Path("broken/dravinctl"));
    auto d = dataOf(CollectDravinctlInfo(Context::Background(), env, {}));
    // The configured file is still reported with its mode, and the failure to run it shows up in
    // envErr.
    EXPECT_EQ(d["Binary"]["path"], bin.Path("broken/dravinctl"));
    EXPECT_EQ(d["Binary"]["perm"], "0644");
    EXPECT_NE(d["envErr"], "");
  }
  {
    SCOPED_TRACE("configured path missing");
    auto env = LocalEnv(fs);
    env.Ctl = sim.Client(bin.Path("missing/dravinctl"));
    auto d = dataOf(CollectDravinctlInfo(Context::Background(), env, {}));
    // A configured path that does not exist gives an empty path, just as a fruitless search does.
    EXPECT_EQ(d["Binary"]["path"], "");
  }
}

TEST(PathStatTest, OwnersAndPermissions) {
  ScratchDir dir;
  util::OsFileSystem fs;
  dir.Script("suid", "", 04755);
  // chmod is not subject to the umask, so the set-user-ID bit is sure to be present. Perm then
  // shows only the lower nine bits: 04755 becomes 0755.
  ASSERT_EQ(::chmod(dir.Path("suid").c_str(), 04755), 0);
  auto p = getPathStat(fs, dir.Path("suid"));
  EXPECT_EQ(p.Perm, "0755");
  EXPECT_EQ(p.UID, static_cast<std::int64_t>(::getuid()));
  EXPECT_EQ(p.Err, "");
  EXPECT_FALSE(p.User.empty());

  dir.Script("orphan", "", 0640);
  // Without root the test fails here instead of skipping the ownership checks.
  ASSERT_EQ(::getuid(), 0u) << "giving a file to an unknown user needs root";
  ASSERT_EQ(::chown(dir.Path("orphan").c_str(), 54321, 54322), 0);
  auto o = getPathStat(fs, dir.Path("orphan"));
  EXPECT_EQ(o.UID, 54321);
  EXPECT_EQ(o.Gid, 54322);
  EXPECT_EQ(o.User, "");
  EXPECT_EQ(o.Group, "");
  // Neither ID has a name, yet Err reports only the user lookup. The numeric IDs and the mode are
  // filled in all the same.
  EXPECT_EQ(o.Err, "user: unknown userid 54321");
  EXPECT_EQ(o.Perm, "0640");

  auto missing = getPathStat(fs, dir.Path("missing"));
  EXPECT_EQ(missing.Err, "stat " + dir.Path("missing") + ": no such file or directory");
  EXPECT_EQ(missing.Perm, "");
  auto empty = getPathStat(fs, "");
  EXPECT_EQ(empty.Path, "");
  EXPECT_NE(empty.Err, "");

  // Every key is written, whatever is empty.
  nlohmann::ordered_json j = empty;
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "err", "uid", "user", "gid", "group", "perm"}));
}

}  // namespace
}  // namespace rigkit::report::collectors
