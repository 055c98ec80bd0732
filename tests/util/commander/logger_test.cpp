#include "util/commander/logger.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/remote_words.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/text.h"
#include "util/shell_quote.h"

namespace rigkit::util::commander {
namespace {

struct Lines {
  std::vector<std::string> lines;
  LogFunc Func() {
    return [this](std::string_view m) { lines.emplace_back(m); };
  }
};

TEST(LoggerTest, LogsStartAndEndOfASuccessfulRun) {
  Lines log;
  Commander c = NewCommander({Logger(log.Func()), Execer});
  ASSERT_TRUE(c(Context::Background(), "/bin/echo", {"a b", "x=1"})->Run().ok());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "Running command `/bin/echo 'a b' x=1`");
  const std::string prefix = "Command `/bin/echo 'a b' x=1` took ";
  ASSERT_TRUE(log.lines[1].starts_with(prefix)) << log.lines[1];
  std::string d = log.lines[1].substr(prefix.size());
  EXPECT_TRUE(d.ends_with("s") && d.find_first_not_of("0123456789.") > 0) << d;
}

TEST(LoggerTest, LogsExitCodeOfAFailure) {
  Lines log;
  Commander c = NewCommander({Logger(log.Func()), Execer});
  ExitResult r = c(Context::Background(), "/bin/sh", {"-c", "exit 3"})->Run();
  EXPECT_EQ(r.code, 3);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.lines[1].starts_with("Command `/bin/sh -c 'exit 3'` failed with exit code 3 in ")) << log.lines[1];
}

TEST(LoggerTest, StartFailureLogsOnlyTheRunningLine) {
  Lines log;
  Commander c = NewCommander({Logger(log.Func()), Execer});
  ExitResult r = c(Context::Background(), "rigkit-no-such-program", {})->Run();
  EXPECT_EQ(r.code, -1);
  EXPECT_TRUE(r.error().What().starts_with("failed to start command: `rigkit-no-such-program`"));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Running command `rigkit-no-such-program`"}));
}

// What the logger writes, and the error it gives, for a failing run of
// /bin/false with `args`; the time it took is no part of the command line.
std::vector<std::string> LoggedFailure(const std::vector<std::string>& args) {
  Lines log;
  ExitResult r = NewCommander({Logger(log.Func()), Execer})(Context::Background(), "/bin/false", args)->Run();
  EXPECT_FALSE(r.ok());
  if (!r.ok()) log.lines.push_back(r.error().What());
  if (log.lines.size() > 1) log.lines[1] = log.lines[1].substr(0, log.lines[1].rfind(" in "));
  return log.lines;
}

// A remote command goes through a /bin/sh that cleans the host's PATH, the
// same for every command: logs and errors show the command it runs, with
// its secrets masked as before.
TEST(LoggerTest, RemoteCommandLinesShowTheCommandNotThePathCleaner) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::string secret;
  };
  const Case cases[] = {
      {"plain", {"'dravinctl'", "'--json'", "'list-nodes'"}, ""},
      {"password", {"'dravinctl'", "'--password'", "'pw-2e'"}, "pw-2e"},
      {"statement", {"'dravinctl'", "'--sql'", R"('CREATE USER u IDENTIFIED BY '\''pw-3f'\''')"}, "pw-3f"},
  };
  const auto run = LoggedFailure;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bare = {"-q", "--", "h1"};
    std::vector<std::string> wrapped = bare;
    bare.insert(bare.end(), c.words.begin(), c.words.end());
    for (auto& w : testing::PlainRemoteWords(c.words)) wrapped.push_back(w);
    const auto want = run(bare);
    const auto got = run(wrapped);
    ASSERT_EQ(want.size(), 3u);
    EXPECT_EQ(got, want);
    EXPECT_EQ(CommandText("/usr/bin/ssh", wrapped), CommandText("/usr/bin/ssh", bare));
    for (const auto& text : got) {
      EXPECT_EQ(text.find("/bin/sh"), std::string::npos) << text;
      if (!c.secret.empty()) {
        EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
      }
    }
  }
}

// Words a login shell could not read back from single quotes travel
// escaped, behind a /bin/sh that decodes them: logs and errors still show
// the command it runs, its words as they are, with secrets masked.
TEST(LoggerTest, RemoteCommandLinesWithEscapedWordsShowTheCommandNotTheDecoder) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string secret;
  };
  const Case cases[] = {
      {"a statement over two lines", {"--sql", "SELECT 1\nFROM t"}, ""},
      {"a backslash and a quote", {"put-file", "a\\b", "it's!"}, ""},
      {"a password over two lines", {"--sql", "CREATE USER u\nIDENTIFIED BY 'pw-4e'"}, "pw-4e"},
      {"a password value", {"--password", "pw-5f", "--sql", "x\n"}, "pw-5f"},
  };
  const auto run = LoggedFailure;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bare = {"-q", "--", "h1", util::ShellQuote("dravinctl")};
    for (const auto& a : c.args) bare.push_back(util::ShellQuote(a));
    std::vector<std::string> wrapped = {"-q", "--", "h1"};
    for (auto& w : util::LoginShellWords("dravinctl", c.args)) wrapped.push_back(w);
    ASSERT_TRUE(std::any_of(wrapped.begin(), wrapped.end(), util::IsLoginShellDecoder)) << "goes without the decoder";
    const auto want = run(bare);
    const auto got = run(wrapped);
    ASSERT_EQ(want.size(), 3u);
    EXPECT_EQ(got, want);
    EXPECT_EQ(CommandText("/usr/bin/ssh", wrapped), CommandText("/usr/bin/ssh", bare));
    for (const auto& text : got) {
      EXPECT_EQ(text.find("printf"), std::string::npos) << text;
      if (!c.secret.empty()) {
        EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
      }
    }
  }
}

// Secrets written into a command's arguments (a statement's password, the
// credentials of a BACKUP statement, a --password value, the password of an
// address) show masked in the logged command lines and in the error of the
// run, also inside the words quoted for a remote shell that ssh carries.
TEST(LoggerTest, CommandLinesMaskSecretsInLogAndError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string secret;
    std::string logged;  // when set: the whole first log line
  };
  const Case cases[] = {
      {"statement", {"query", "--sql", "CREATE USER u IDENTIFIED BY 'pw-1a'"}, "pw-1a", ""},
      {"credentials", {"--sql", R"(BACKUP DATABASE d TO S3 'b/p' CREDENTIALS '{"k":"pw-2b"}')"}, "pw-2b", ""},
      {"password value", {"--user", "root", "--password", "pw-3c"}, "pw-3c",
       "Running command `/bin/false --user root --password '*****'`"},
      {"password option", {"--password=pw-4d"}, "pw-4d", "Running command `/bin/false '--password=*****'`"},
      {"address", {"mysql://root:pw-5e@db1/x"}, "pw-5e", "Running command `/bin/false 'mysql://root:*****@db1/x'`"},
      {"remote statement", {"--", "h1", "'dravinctl'", "'--sql'", R"('CREATE USER u IDENTIFIED BY '\''pw-6f'\''')"},
       "pw-6f", ""},
      {"remote password", {"--", "h1", "'dravinctl'", "'--password'", "'pw-7a'"}, "pw-7a", ""},
      {"set password", {"--sql", "SET PASSWORD FOR 'a'@'%' = PASSWORD('pw-8b')"}, "pw-8b", ""},
      {"password of a plugin", {"--sql", "CREATE USER u IDENTIFIED WITH auth_plugin BY 'pw-9c'"}, "pw-9c", ""},
      {"password hash", {"--sql", "GRANT ALL ON *.* TO u IDENTIFIED BY PASSWORD '*pw-0d'"}, "pw-0d", ""},
      {"client password in a word of its own", {"--", "h1", "'mysql'", "'-uroot'", "'-ppw-1e'", "'app'"}, "pw-1e", ""},
  };
  // Words that a remote login shell could not read back from single quotes
  // travel escaped for the remote /bin/sh to decode: the secret is no less
  // a secret in that form.
  const Case remote[] = {
      {"escaped statement", {"--sql", "CREATE USER u\nIDENTIFIED BY 'pw-8b'"}, "pw-8b", ""},
      {"escaped credentials", {"--sql", "BACKUP DATABASE d TO S3 'b/p'\nCREDENTIALS '{\"k\":\"pw-9c\"}'"}, "pw-9c", ""},
      {"escaped address", {"--sql", "x\n", "mysql://root:pw-1d@db1/x!"}, "pw-1d", ""},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& c : remote) {
    std::vector<std::string> args = {"--", "h1"};
    for (auto& w : util::LoginShellWords("dravinctl", c.args)) args.push_back(w);
    all.push_back({c.name, args, c.secret, ""});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    Lines log;
    Commander run = NewCommander({Logger(log.Func()), Execer});
    ExitResult r = run(Context::Background(), "/bin/false", c.args)->Run();
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(log.lines.size(), 2u);
    if (!c.logged.empty()) {
      EXPECT_EQ(log.lines[0], c.logged);
    }
    for (const auto& text : {log.lines[0], log.lines[1], r.error().What()}) {
      EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
      EXPECT_NE(text.find("*****"), std::string::npos) << text;
    }
  }
  // Words without a secret are shown as they are.
  EXPECT_EQ(MaskedArgs({"'dravinctl'", "'it'\\''s'", "--sql", "SELECT 1"}),
            (std::vector<std::string>{"'dravinctl'", "'it'\\''s'", "--sql", "SELECT 1"}));
  // Nor is the -p of other programs or a -p that asks for the password.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-p2201", "h1", "mkdir", "-p", "/x"},
                                               std::vector<std::string>{"h1", "mysql", "-p", "-P3306", "app"},
                                               std::vector<std::string>{"mysql", "-e", "x", ";", "tar", "-pxf", "a"}}) {
    EXPECT_EQ(MaskedArgs(args), args);
  }
}

}  // namespace
}  // namespace rigkit::util::commander
