#include "util/shell_quote.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/scratch_dir.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/stream.h"

namespace rigkit::util {
namespace {

TEST(ShellQuoteTest, QuotesEveryWord) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"a b\nc", "'a b\nc'"},
      {"$(rm -rf /) `x` \\ \"", "'$(rm -rf /) `x` \\ \"'"},
      {"ünï", "'ünï'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShellQuote(c.in), c.want);
  }
  EXPECT_EQ(ShellQuote("it's").size(), 9u);
}

TEST(ShellQuoteTest, WordEndsAtNulLikeAnExecArgument) {
  EXPECT_EQ(ShellQuote(std::string("ab\0'; rm x", 10)), "'ab'");
}

TEST(ShellQuoteTest, ManyAndJoin) {
  EXPECT_EQ(ShellQuoteMany({"a", "", "b c"}), (std::vector<std::string>{"'a'", "''", "'b c'"}));
  EXPECT_EQ(ShellJoin({}), "");
  EXPECT_EQ(ShellJoin({"printf", "%s|", "x y", ""}), "'printf' '%s|' 'x y' ''");
}

// The real shell must read each quoted word back as exactly the original
// bytes, whatever they hold.
TEST(ShellQuoteTest, ShellReadsWordsBackUnchanged) {
  std::string nasty;
  for (int c = 1; c < 256; ++c) nasty += static_cast<char>(c);
  std::vector<std::string> words = {"", "'", "it's", "a\nb", "$HOME", "*", "~", "\\", "\"'\"", nasty};
  for (const auto& w : words) {
    std::string cmd = "printf %s " + ShellQuote(w);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr) << "cannot run /bin/sh";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << cmd;
    EXPECT_EQ(out, w);
  }
}

// A remote login shell looks the program up through the host's own PATH.
// An empty or relative entry there would find one planted in the working
// directory (the login user's home): whichever login shell reads the
// words, only the absolute entries are searched, and the program and what
// it runs see a PATH of those alone.
TEST(LoginShellWordsTest, NoLoginShellRunsAProgramFromAnEmptyOrRelativePathEntry) {
  struct Shell {
    std::string name, path;
  };
  const Shell shells[] = {
      {"sh", "/bin/sh"},       {"dash", "/usr/bin/dash"}, {"bash", "/bin/bash"},
      {"zsh", "/usr/bin/zsh"}, {"tcsh", "/usr/bin/tcsh"}, {"fish", "/usr/bin/fish"},
  };
  std::string everyByte;
  for (int c = 1; c < 256; ++c) everyByte += static_cast<char>(c);
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"plain", {"two words", "$HOME", "", "*"}},
      {"escaped", {"it's a\\b\nc!d %s", "-n"}},
      {"every byte", {everyByte}},
  };
  testing::ScratchDir dir;
  const std::string real = dir.Path("real");
  const std::string marker = dir.Path("planted-ran");
  // The real program shows the PATH it got, then its arguments; it also
  // runs another program by name, as the suite's own remote scripts do.
  dir.Script("real/rigkit-probe", "#!/bin/sh\nprintf 'PATH[%s]' \"$PATH\"; for a do printf '[%s]' \"$a\"; done\n"
                                  "rigkit-probe-helper\n");
  dir.Script("real/rigkit-probe-helper", "#!/bin/sh\nprintf helper\n");
  for (const std::string planted : {"work/rigkit-probe", "work/bin/rigkit-probe", "work/rigkit-probe-helper",
                                    "work/bin/rigkit-probe-helper"}) {
    dir.Script(planted, "#!/bin/sh\necho \"$0\" >>" + ShellQuote(marker) + "\n");
  }
  const std::string hostPath = "::.:bin:" + real + "::/usr/bin:/bin:.:";
  const std::string cleanPath = real + ":/usr/bin:/bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const auto& w : LoginShellWords("rigkit-probe", c.args)) text += (text.empty() ? "" : " ") + w;
    std::string want = "PATH[" + cleanPath + "]";
    for (const auto& a : c.args) want += "[" + a + "]";
    want += "helper";
    for (const auto& shell : shells) {
      SCOPED_TRACE(shell.name);
      if (access(shell.path.c_str(), X_OK) != 0) {
        ADD_FAILURE() << shell.path << " is missing: scripts/install-deps.sh installs it";
        continue;
      }
      // The suite's own children never get a relative entry: env hands the
      // host's PATH to the login shell as it is.
      auto cmd = commander::NewCommander({commander::Execer})(
          Context::Background(), "/usr/bin/env",
          {"-C", dir.Path("work"), "PATH=" + hostPath, "HOME=" + dir.Path("work"),
           "XDG_CONFIG_HOME=" + dir.Path("config"), "XDG_DATA_HOME=" + dir.Path("data"), shell.path, "-c", text});
      auto out = std::make_shared<commander::BufferWriter>();
      auto err = std::make_shared<commander::BufferWriter>();
      cmd->SetStdout(out);
      cmd->SetStderr(err);
      auto r = cmd->Run();
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().What()) << "\n" << err->Contents() << "\n" << text;
      EXPECT_EQ(out->Contents(), want) << err->Contents() << "\n" << text;
      EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a planted program ran under " << shell.name;
      unlink(marker.c_str());
    }
  }
}

TEST(PrettyPrintCmdTest, QuotesOnlyWordsThatNeedIt) {
  EXPECT_EQ(PrettyPrintCmd("dravinctl", {"--json", "list-nodes", "a b", "x=1", "=y", ""}),
            "dravinctl --json list-nodes 'a b' x=1 '=y' ''");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/usr/bin/x", "/usr/bin/x"}, {"user@host:22", "user@host:22"}, {"a,b", "'a,b'"},
      {"~", "'~'"},                 {"*", "'*'"},                     {"é", "'é'"},
      {"it's", "'it'\\''s'"},       {"-", "-"},                       {"a=", "a="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PrettyPrintCmd(c.in, {}), c.want);
  }
}

}  // namespace
}  // namespace rigkit::util
