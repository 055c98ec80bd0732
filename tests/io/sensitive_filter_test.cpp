/*
 * Checks the masking that SensitiveDataFilter performs after secrets are registered with Add and a
 * text is passed through Hide. Both tests walk a table and build a fresh filter per row, so no
 * secret leaks from one row into the next. One table varies the registered secrets and where they
 * stand; the other keeps a single secret and varies how it is quoted.
 */
#include "io/sensitive_filter.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/commander/text.h"
#include "util/shell_quote.h"

namespace rigkit::io {
namespace {

TEST(SensitiveDataFilter, HidesEveryMemberWhereverItStands) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text;
    std::string want;
  };
  // The mask is five stars whatever the secret's length. Overlapping matches are covered as one
  // range: in "xabcdx", "abc" takes offsets 1-3 and "bcd" 2-4, so 1-4 becomes one mask. Replacing
  // members one after another would leave "d" or "a" behind.
  const Case cases[] = {
      {"nothing registered", {}, "pw is hunter2", "pw is hunter2"},
      {"empty string ignored", {""}, "abc", "abc"},
      {"every occurrence", {"hunter2"}, "hunter2 and hunter2!", "***** and *****!"},
      {"inside a word", {"s3cr3t"}, "--password=s3cr3t'", "--password=*****'"},
      {"longer member containing a shorter one", {"pass", "password1"}, "password1 pass", "***** *****"},
      {"overlapping members leave no tail", {"abc", "bcd"}, "xabcdx", "x*****x"},
      {"overlapping the other way round", {"bcd", "abc"}, "xabcdx", "x*****x"},
      {"overlapping occurrences of one member", {"aa"}, "aaa-", "*****-"},
      {"multi-byte secret", {"pässwörd"}, "=pässwörd=", "=*****="},
      {"secret spanning a line feed", {"a\nb"}, "xa\nby", "x*****y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SensitiveDataFilter f;
    for (const auto& s : c.secrets) f.Add(s);
    EXPECT_EQ(f.Hide(c.text), c.want);
  }
}

// A secret with a quote or a backslash in it, as the suite's own quoting
// carries it into texts: escaped in a process error, inside a word quoted
// for a remote shell, and both at once for ssh's remote words.
TEST(SensitiveDataFilter, HidesTheQuotedFormsOfAMember) {
  // As characters this is pa"ss\wo'rd, so both quote styles and the backslash need escaping.
  const std::string secret = "pa\"ss\\wo'rd";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"as it is", "pw " + secret, "pw *****"},
      {"escaped as arguments are in errors", util::commander::QuoteText(secret), "\"*****\""},
      {"quoted for a remote shell", util::ShellQuote(secret), "'*****'"},
      {"a remote word in a process error", util::commander::CommandText("ssh", {"h", util::ShellQuote(secret)}),
       "ssh \"h\" \"'*****'\""},
      {"escaped for the remote /bin/sh", util::ShellQuote(util::LoginShellEscape(secret)), "'*****'"},
      {"an escaped remote word in a process error",
       util::commander::CommandText("ssh", {"h", util::ShellQuote(util::LoginShellEscape(secret))}),
       "ssh \"h\" \"'*****'\""},
      {"a word of a sudo script escaped for the remote /bin/sh",
       util::ShellQuote(util::LoginShellEscape(util::ShellQuote(secret))), "'\\047*****\\047'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SensitiveDataFilter f;
    // Only the raw secret is registered; the filter has to find the quoted forms without being
    // told of them.
    f.Add(secret);
    EXPECT_EQ(f.Hide(c.text), c.want);
  }
}

}  // namespace
}  // namespace rigkit::io
