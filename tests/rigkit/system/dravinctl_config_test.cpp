/*
 * Resolves the dravinctl binary and configuration paths of a remote host against an in-memory file
 * system, with a fake commander answering the `env` run. The number of recorded calls shows
 * whether a resolution ran the tool or came from the memo. The steps of the test share one memo,
 * file system and exit code, so their order matters: the package list is removed only once an
 * answered resolution is stored.
 */
#include "rigkit/system/dravinctl_config.h"

#include <gtest/gtest.h>

#include "rigkit/system/local_fs.h"
#include "support/fake_commander.h"
#include "util/mem_file_system.h"

namespace rigkit::system {
namespace {

using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

const Context kCtx = Context::Background();
constexpr const char* kTar = "/home/op/dravin";

struct DravinctlConfigTest : ::testing::Test {
  std::shared_ptr<util::MemFileSystem> mem = std::make_shared<util::MemFileSystem>();
  LocalContextFs fs{mem};
  // Exit code of the faked `env` run; the handler reads it at each call, so a test can change it
  // between two resolutions.
  int envCode = 0;
  FakeCommander host{[this](const FakeCall& c) {
    if (c.args.back() != "env") return FakeReply{.code = 127};
    return FakeReply{.out = R"({"dravinctlConfig": "", "user": "op"})", .code = envCode};
  }};
  HostPtr db1 = NewRemoteHost("db1", "", "", kTar, "", std::nullopt);

  void SetUp() override {
    ASSERT_TRUE(mem->MkdirAll(kTar, 0755));
    ASSERT_TRUE(mem->WriteFile(std::string(kTar) + "/packages.hcl",
                               "version = 1\n\npackage {\n  path    = \"dravin-server-7.0.15\"\n  current = true\n}\n",
                               0644));
    ASSERT_TRUE(mem->WriteFile(std::string(kTar) + "/dravinctl.hcl", "", 0644));
  }
  std::pair<DravinctlPaths, Status> resolve(const HostPtr& h, DravinctlPathsMemo* memo) {
    return DravinctlConfig(kCtx, fs, host.Runner(), *h, memo);
  }
};

// A resolution is kept for the host and used again without running
// anything; a host forgotten, or registered with other paths, is resolved
// afresh; a failed dravinctl run is not kept.
TEST_F(DravinctlConfigTest, AMemoKeepsAnsweredResolutionsUntilTheHostIsForgotten) {
  DravinctlPathsMemo memo;
  const DravinctlPaths want{std::string(kTar) + "/dravin-server-7.0.15/dravinctl", std::string(kTar) + "/dravinctl.hcl"};

  // A failing run still gives an ok status and the configuration path, so only the call count
  // after the next resolution shows that it ran again.
  envCode = 1;
  auto [failed, st0] = resolve(db1, &memo);
  ASSERT_TRUE(st0) << st0.error().What();
  EXPECT_EQ(failed.ConfigPath, want.ConfigPath);
  envCode = 0;
  auto [first, st1] = resolve(db1, &memo);
  ASSERT_TRUE(st1);
  EXPECT_EQ(host.Calls().size(), 2u) << "the failed run was kept";
  EXPECT_EQ(first.BinaryPath, want.BinaryPath);
  EXPECT_EQ(first.ConfigPath, want.ConfigPath);

  auto [again, st2] = resolve(db1, &memo);
  ASSERT_TRUE(st2);
  EXPECT_EQ(again.BinaryPath, want.BinaryPath);
  EXPECT_EQ(host.Calls().size(), 2u);

  // The install database is not read again either.
  ASSERT_TRUE(mem->Remove(std::string(kTar) + "/packages.hcl"));
  ASSERT_TRUE(resolve(db1, &memo).second);
  EXPECT_FALSE(resolve(db1, nullptr).second);

  // The ID is still db1:0; only the tar directory differs, so a memo looking at the ID alone would
  // answer with the old paths.
  HostPtr moved = NewRemoteHost("db1", "", "", "/other", "", std::nullopt);
  EXPECT_FALSE(resolve(moved, &memo).second);

  memo.Forget(db1->ID());
  EXPECT_FALSE(resolve(db1, &memo).second) << "a forgotten host is resolved afresh";
}

}  // namespace
}  // namespace rigkit::system
