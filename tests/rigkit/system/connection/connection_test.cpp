#include "rigkit/system/connection/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/fake_commander.h"
#include "util/file_system.h"

namespace rigkit::system::connection {
namespace {

using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

struct RemoteFixture : ::testing::Test {
  std::function<FakeReply(const FakeCall&)> handler = [](const FakeCall&) { return FakeReply{}; };
  FakeCommander remote{[this](const FakeCall& c) { return handler(c); }};
  FakeCommander local{[](const FakeCall&) { return FakeReply{}; }};
  std::shared_ptr<util::FileSystem> fs = std::make_shared<util::OsFileSystem>();
  std::shared_ptr<Connection> conn =
      Remote(Local(local.Runner(), fs), remote.Runner(), ScpInfo{"/s/1.socket", "db1"});
  Context ctx = Context::Background();
};

TEST_F(RemoteFixture, CommandsSentForEachOperation) {
  auto f = conn->Fs();
  ASSERT_TRUE(f->MkdirAll(ctx, "/data/x", 0750).has_value());
  ASSERT_TRUE(f->Remove(ctx, "/data/x/f").has_value());
  ASSERT_TRUE(f->RemoveAll(ctx, "-rf").has_value());
  ASSERT_TRUE(f->ReadFile(ctx, "/etc/hosts").has_value());
  EXPECT_EQ(remote.CallLines(), (std::vector<std::string>{"mkdir -p -m 750 -- /data/x", "rm -- /data/x/f",
                                                          "rm -rf -- -rf", "cat -- /etc/hosts"}));
}

TEST_F(RemoteFixture, ExistsReadsTheExitStatus) {
  auto f = conn->Fs();
  handler = [](const FakeCall& c) { return FakeReply{.code = c.args[1] == "/yes" ? 0 : c.args[1] == "/no" ? 1 : 255}; };
  EXPECT_EQ(f->Exists(ctx, "/yes"), true);
  EXPECT_EQ(f->Exists(ctx, "/no"), false);
  auto broken = f->Exists(ctx, "/unreachable");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().What().ends_with("exit status 255"));
}

TEST_F(RemoteFixture, TouchOfAnExistingFileOnlyTests) {
  auto f = conn->Fs();
  ASSERT_TRUE(f->Touch(ctx, "/there", 0644).has_value());
  EXPECT_EQ(remote.CallLines(), (std::vector<std::string>{"test -e /there"}));
  handler = [](const FakeCall& c) { return FakeReply{.code = c.program == "test" ? 1 : 0}; };
  ASSERT_TRUE(f->Touch(ctx, "/new", 0640).has_value());
  EXPECT_EQ(remote.CallLines(), (std::vector<std::string>{"test -e /there", "test -e /new", "touch -- /new",
                                                          "chmod 640 -- /new"}));
}

TEST_F(RemoteFixture, TempFileIgnoresDirectoryAndPrefix) {
  handler = [](const FakeCall& c) { return FakeReply{.out = c.program == "mktemp" ? "/tmp/tmp.abc\r\n" : ""}; };
  auto p = conn->Fs()->TempFile(ctx, "/ignored", "prefix", 0600);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "/tmp/tmp.abc");
  EXPECT_EQ(remote.CallLines(), (std::vector<std::string>{"mktemp", "chmod 600 -- /tmp/tmp.abc"}));

  handler = [](const FakeCall& c) {
    if (c.program == "mktemp") return FakeReply{.out = "/tmp/t2\n"};
    return FakeReply{.code = 1};
  };
  auto failed = conn->Fs()->TempFile(ctx, "", "", 0600);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().What().starts_with("failed to cleanup file '/tmp/t2' after failed chmod: ")) << failed.error().What();
}

TEST_F(RemoteFixture, WriteFileStagesPrivatelyCopiesAndRemovesTheStage) {
  std::string staged;
  mode_t staged_mode = 0;
  FakeCommander scp([&](const FakeCall& c) {
    staged = c.args[5];
    struct stat st {};
    stat(staged.c_str(), &st);
    staged_mode = st.st_mode & 0777;
    return FakeReply{.code = 1};  // the copy fails: the stage must still go
  });
  auto c2 = Remote(Local(scp.Runner(), fs), remote.Runner(), ScpInfo{"/s/1.socket", "db1"});
  auto st = c2->Fs()->WriteFile(ctx, "/etc/x.cnf", "secret", 0644);
  ASSERT_FALSE(st.has_value());
  ASSERT_EQ(scp.Calls().size(), 1u);
  EXPECT_EQ(scp.Calls()[0].program, "scp");
  EXPECT_EQ(scp.Calls()[0].args[0], "-oBatchMode=yes");
  EXPECT_EQ(scp.Calls()[0].args[6], "db1:/etc/x.cnf");
  EXPECT_NE(staged.find("/x.cnf"), std::string::npos) << staged;
  EXPECT_EQ(staged_mode, 0600u);
  EXPECT_NE(access(staged.c_str(), F_OK), 0);
}

TEST(ScpCommandTest, Arguments) {
  auto c = ScpCommand({"/s/2.socket", "db1"}, "/local/f", "/remote/f");
  EXPECT_EQ(c.path, "scp");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-oBatchMode=yes", "-q", "-p", "-oControlPath=/s/2.socket", "--",
                                              "/local/f", "db1:/remote/f"}));
  EXPECT_EQ(ScpCommand({"/s", "::1"}, "a", "b").args.back(), "[::1]:b");
}

TEST(LocalFsTest, OperationsOnTheManagementHost) {
  char tmpl[] = "/tmp/rigkit-localfs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto fs = std::make_shared<util::OsFileSystem>();
  FakeCommander none;
  auto f = Local(none.Runner(), fs)->Fs();
  Context ctx = Context::Background();

  ASSERT_TRUE(f->WriteFile(ctx, dir + "/src", "short", 0640).has_value());
  ASSERT_TRUE(f->WriteFile(ctx, dir + "/dst", "much longer content", 0600).has_value());
  ASSERT_TRUE(f->SendFile(ctx, dir + "/src", dir + "/dst").has_value());
  EXPECT_EQ(*f->ReadFile(ctx, dir + "/dst"), "short");
  struct stat st {};
  stat((dir + "/dst").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing destination keeps its mode
  ASSERT_TRUE(f->SendFile(ctx, dir + "/src", dir + "/new").has_value());
  stat((dir + "/new").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // a new one takes the source's

  struct stat before {};
  stat((dir + "/src").c_str(), &before);
  ASSERT_TRUE(f->Touch(ctx, dir + "/src", 0600).has_value());
  EXPECT_EQ(*f->ReadFile(ctx, dir + "/src"), "short");
  stat((dir + "/src").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  setenv("TMPDIR", dir.c_str(), 1);
  auto tmp = f->TempFile(ctx, "", "pre", 0640);
  unsetenv("TMPDIR");
  ASSERT_TRUE(tmp.has_value());
  EXPECT_TRUE(tmp->starts_with(dir + "/pre")) << *tmp;
  stat(tmp->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(f->Exists(ctx, dir + "/missing"), false);
  EXPECT_FALSE(f->SendFile(ctx, dir + "/missing", dir + "/x").has_value());
  ASSERT_TRUE(f->RemoveAll(ctx, dir).has_value());
  EXPECT_EQ(f->Exists(ctx, dir), false);
}

}  // namespace
}  // namespace rigkit::system::connection
