/*
 * Checks how ParseIni splits text into sections and keys, which texts it refuses, and how lookups
 * treat repeated names. Accepted texts are compared through flatten, which turns the parsed
 * sections into one string, so a mismatch shows the whole result at once.
 */
#include "util/ini.h"

#include <gtest/gtest.h>

namespace rigkit::util {
namespace {

// One line per key: "[section] name=value" or "[section] name" when bare.
std::string flatten(const IniFile& f) {
  std::string out;
  for (const auto& s : f.Sections) {
    for (const auto& k : s.Keys) {
      out += "[" + s.Name + "] " + k.Name;
      if (k.Value) out += "=" + *k.Value;
      out += "\n";
    }
  }
  return out;
}

TEST(IniTest, Parses) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string want;
  };
  // Keys ahead of the first header land in a section with an empty name. A section without keys
  // leaves no line in the flattened text, which is why [t] is absent from the repeats case.
  const Case cases[] = {
      {"sections and keys", "top=1\n[a]\nx = 1\n[b]\ny=2\n", "[] top=1\n[a] x=1\n[b] y=2\n"},
      {"split at the first equals only", "[s]\nk = a=b=c\n", "[s] k=a=b=c\n"},
      {"colon is no separator", "[leaves]\nadmin@db1:2222\ndb2\n", "[leaves] admin@db1:2222\n[leaves] db2\n"},
      {"bare key and empty value differ", "[s]\nbare\nempty =\n", "[s] bare\n[s] empty=\n"},
      {"comments whole-line only", "; c\n# c\n[s] ; c\n  # indented\nk = v # kept\n", "[s] k=v # kept\n"},
      {"blanks and CRLF trimmed", "\xEF\xBB\xBF[ s ]\r\n\t k \t=  v  \r\n", "[s] k=v\n"},
      {"repeats kept in order", "[s]\nk=1\n[t]\n[s]\nk=2\nk=3\n", "[s] k=1\n[s] k=2\n[s] k=3\n"},
      {"no value expansion or unquoting", "[s]\nk = \"%(x)s\"\n", "[s] k=\"%(x)s\"\n"},
      {"empty text", "", ""},
      {"last line without newline", "[s]\nk=v", "[s] k=v\n"},
  };
  for (const auto& c : cases) {
    auto f = ParseIni(c.text);
    ASSERT_TRUE(f) << c.name << ": " << f.error().What();
    EXPECT_EQ(flatten(*f), c.want) << c.name;
  }
}

TEST(IniTest, Refuses) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {"[s]\n[open\n", "line 2: section header without \"]\""},
      {"[]\n", "line 1: empty section name"},
      {"[a] b\n", "line 1: text after the section header"},
      {"\n\n = v\n", "line 3: a value without a name"},
  };
  for (const auto& c : cases) {
    auto f = ParseIni(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().What(), c.want);
  }
}

TEST(IniTest, Lookup) {
  // The default section appears twice and its later k wins, giving 3 rather than 1.
  auto f = ParseIni("[default]\nk=1\nbare\n[p]\nk=2\n[default]\nk=3\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Value("default", "k"), "3");
  EXPECT_EQ(f->Value("p", "k"), "2");
  // A bare key gives nullopt just as a missing one does, so Value alone cannot tell them apart.
  EXPECT_EQ(f->Value("default", "bare"), std::nullopt);
  EXPECT_EQ(f->Value("default", "K"), std::nullopt);
  EXPECT_EQ(f->Value("missing", "k"), std::nullopt);
  EXPECT_TRUE(f->HasSection("p"));
  EXPECT_FALSE(f->HasSection("P"));
  EXPECT_FALSE(f->HasSection(""));
}

}  // namespace
}  // namespace rigkit::util
