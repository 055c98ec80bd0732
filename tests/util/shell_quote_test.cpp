#include "util/shell_quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
