#include "util/commander/sudo.h"

#include <gtest/gtest.h>

#include "support/fake_commander.h"
#include "util/commander/skip_writer.h"

namespace rigkit::util::commander {
namespace {

using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

TEST(SudoTest, CommandLineAndPasswordLine) {
  FakeCommander fake([](const FakeCall&) { return FakeReply{.out = "[sudo] password: " + SudoOutputStartToken() + "hello"}; });
  Commander sudo = WithSudo("s3cret")(fake.Runner());
  auto cmd = sudo(Context::Background(), "dravinctl", {"it's", "a b"});
  auto out = std::make_shared<BufferWriter>();
  cmd->SetStdout(out);
  ASSERT_TRUE(cmd->Run().ok());
  ASSERT_EQ(fake.Calls().size(), 1u);
  auto calls = fake.Calls();
  const FakeCall& c = calls[0];
  EXPECT_EQ(c.program, "sudo");
  const std::string& token = SudoOutputStartToken();
  EXPECT_EQ(c.args, (std::vector<std::string>{"-S", "-k", "-p", SudoPasswordPrompt(), "--", "/bin/sh", "-c",
                                              "'printf' '" + token + "' && 'exec' 'dravinctl' 'it'\\''s' 'a b'"}));
  EXPECT_EQ(c.stdin_text, "s3cret\n");
  EXPECT_EQ(out->Contents(), "hello");
  // The password is in no argument.
  for (const auto& a : c.args) EXPECT_EQ(a.find("s3cret"), std::string::npos);
}

TEST(SudoTest, TokenIsAVersion4Uuid) {
  const std::string& t = SudoOutputStartToken();
  ASSERT_EQ(t.size(), 36u);
  EXPECT_EQ(t[14], '4');
  EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST(SudoTest, CallerStdinFollowsThePasswordLine) {
  FakeCommander fake([](const FakeCall&) { return FakeReply{}; });
  auto cmd = WithSudo("")(fake.Runner())(Context::Background(), "cat", {});
  cmd->SetStdin(std::make_shared<StringReader>("data\n"));
  cmd->SetEnv("A", "1");
  ASSERT_TRUE(cmd->Run().ok());
  EXPECT_EQ(fake.Calls()[0].stdin_text, "\ndata\n");
  EXPECT_TRUE(fake.Calls()[0].env.empty());
}

TEST(SudoTest, WithoutStdoutNothingIsWritten) {
  FakeCommander fake([](const FakeCall&) { return FakeReply{.out = "x", .code = 1}; });
  auto r = WithSudo("pw")(fake.Runner())(Context::Background(), "id", {})->Run();
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.error().What().starts_with("error running command: `sudo \"-S\" \"-k\" \"-p\" \""))
      << r.error().What();
  EXPECT_EQ(r.error().What().find("pw"), std::string::npos);
}

TEST(SudoTest, PromptIsAFixedTextWithoutTheStartToken) {
  const std::string& p = SudoPasswordPrompt();
  EXPECT_EQ(p, SudoPasswordPrompt());
  EXPECT_TRUE(p.starts_with("[sudo ")) << p;
  EXPECT_TRUE(p.ends_with("] password: ")) << p;
  EXPECT_EQ(p.find(SudoOutputStartToken()), std::string::npos);
  // sudo expands %-sequences in a prompt; this one has none.
  EXPECT_EQ(p.find('%'), std::string::npos);
}

// What sudo writes on a terminal (where its prompts share standard output
// with the program) decides whether the password counts as refused.
TEST(SudoTest, ASecondPromptBeforeTheTokenIsARefusal) {
  const std::string prompt = SudoPasswordPrompt();
  const std::string token = SudoOutputStartToken();
  struct Case {
    const char* name;
    std::string out;
    int code;
    std::string want_error;  // empty: success
    std::string want_out;
  };
  const Case cases[] = {
      {"accepted", prompt + "\r\n" + token + "0\n", 0, "", "0\n"},
      {"refused", prompt + "\r\nSorry, try again.\r\n" + prompt, 0, "sudo refused the password: Sorry, try again.", ""},
      {"refused silently", prompt + prompt, 0, "sudo refused the password: sudo asked for the password again", ""},
      {"password shown by the terminal", prompt + "pw-42\r\nSorry, try again.\r\n" + prompt, 0,
       "sudo refused the password: *****\r\nSorry, try again.", ""},
      {"prompt in the program's output", prompt + token + prompt + prompt, 0, "", prompt + prompt},
      {"failing program", prompt + token + "oops", 3, "error running command", "oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommander fake([&](const FakeCall&) { return FakeReply{.out = c.out, .code = c.code}; });
    auto cmd = WithSudo("pw-42")(fake.Runner())(Context::Background(), "id", {"-u"});
    auto out = std::make_shared<BufferWriter>();
    cmd->SetStdout(out);
    auto r = cmd->Run();
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().What();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().What().starts_with(c.want_error)) << r.error().What();
      EXPECT_EQ(r.error().What().find("pw-42"), std::string::npos);
      if (c.code == 0) {
        EXPECT_EQ(r.code, 1);
      }
    }
    EXPECT_EQ(out->Contents(), c.want_out);
  }
}

TEST(SkipWriterTest, Table) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  };
  const Case cases[] = {
      {{"xxTO", "Kyy", "zz"}, "yyzz"},
      {{"TOK"}, ""},
      {{"no token here", "none"}, ""},
      {{"aTOKbTOKc"}, "bTOKc"},
      {{"T", "O", "K", "!"}, "!"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<BufferWriter>();
    SkipWriter w(out, "TOK");
    for (const auto& s : c.writes) ASSERT_TRUE(w.Write(s).has_value());
    EXPECT_EQ(out->Contents(), c.want);
  }
}

}  // namespace
}  // namespace rigkit::util::commander
