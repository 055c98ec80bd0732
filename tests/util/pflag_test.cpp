/*
 * Checks the flag value types through their common interface: Set parses a text and either stores
 * the result or returns an error, and String, IsSet and the typed getters show what is stored.
 * Most tests alternate good and bad texts on one object, because a refused text must leave the
 * earlier value in place. The path types are tried on an in-memory file system and on the real
 * one, and the enum and string set flags write into a variable that the caller owns.
 */
#include "util/pflag.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/process_state.h"
#include "util/mem_file_system.h"
#include "util/path.h"
#include "util/pflag_enum.h"

namespace rigkit::util {
namespace {

// Gives the error text, or an empty string on success, so one comparison covers both outcomes.
std::string errorOf(PflagValue& v, std::string_view text) {
  auto s = v.Set(text);
  return s ? "" : s.error().What();
}

TEST(PflagTest, TypeNames) {
  StringSet set;
  PflagOptionalInt oi;
  PflagPositiveInt pi;
  PflagGlob g;
  PflagRequiredString rs;
  PflagFilePath fp;
  PflagDirPath dp;
  PflagAbsPath ap;
  PflagPort port;
  PflagStringSet ss(set);
  PflagDravinID id;
  PflagTime t;
  // Calls go through base pointers, as a parser that knows only PflagValue would make them.
  std::pair<PflagValue*, const char*> cases[] = {
      {&oi, "INT"},           {&pi, "POSITIVE_INTEGER"}, {&g, "GLOB"},   {&rs, "STRING"},
      {&fp, "FILE_PATH"},     {&dp, "DIRECTORY_PATH"},   {&ap, "ABSOLUTE_PATH"}, {&port, "PORT"},
      {&ss, "VALUES"},        {&id, "DravinID"},         {&t, "TIME"},
  };
  for (auto [v, name] : cases) {
    EXPECT_EQ(v->Type(), name);
  }
  // Unset values print as the empty text or 0.
  EXPECT_EQ(oi.String(), "0");
  EXPECT_EQ(pi.String(), "0");
  EXPECT_EQ(port.String(), "0");
  EXPECT_EQ(t.String(), "");
  EXPECT_EQ(g.String(), "");
}

TEST(PflagTest, Integers) {
  PflagPositiveInt pi;
  EXPECT_EQ(errorOf(pi, "0"), "positive number expected");
  EXPECT_EQ(errorOf(pi, "-3"), "positive number expected");
  // Neither refused text changed the initial 0.
  EXPECT_EQ(pi.Value(), 0);
  EXPECT_EQ(errorOf(pi, "12"), "");
  EXPECT_EQ(pi.Value(), 12);
  EXPECT_FALSE(errorOf(pi, "twelve").empty());
  EXPECT_EQ(pi.Value(), 12);

  PflagOptionalInt oi;
  EXPECT_FALSE(oi.IsSet());
  EXPECT_EQ(errorOf(oi, "-7"), "");
  EXPECT_TRUE(oi.IsSet());
  EXPECT_EQ(oi.Value(), -7);
  EXPECT_EQ(oi.String(), "-7");
  EXPECT_EQ(errorOf(oi, "+4"), "");
  EXPECT_EQ(oi.Value(), 4);
  // One sign is accepted but not two, and blanks are not trimmed. The run of nines is about 10^20,
  // beyond a signed 64-bit integer, whose limit is about 9.2 * 10^18. The 4 from before must
  // survive each of them.
  for (const char* bad : {"", "1.5", "0x10", "+-1", "99999999999999999999", " 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(errorOf(oi, bad).empty());
    EXPECT_EQ(oi.Value(), 4);
  }

  PflagPort port;
  // The accepted range is 1 to 65535, tested at both ends and one step outside each.
  EXPECT_EQ(errorOf(port, "0"), "invalid port: 0");
  EXPECT_EQ(errorOf(port, "65536"), "invalid port: 65536");
  EXPECT_EQ(errorOf(port, "65535"), "");
  EXPECT_EQ(port.Int(), 65535);
  EXPECT_EQ(errorOf(port, "1"), "");
  EXPECT_EQ(port.Int(), 1);
}

TEST(PflagTest, Strings) {
  PflagRequiredString rs;
  EXPECT_FALSE(rs.IsSet());
  EXPECT_EQ(errorOf(rs, ""), "");
  // IsSet tells an empty value that was given from a flag that was never given.
  EXPECT_TRUE(rs.IsSet());
  EXPECT_EQ(rs.Value(), "");

  PflagDravinID id;
  // The length is counted after trimming: "  abc " has 3 characters, below the default minimum of
  // 10. With the minimum at 1 the same text is accepted and stored as "abc".
  EXPECT_EQ(errorOf(id, "  abc "), "dravin-id must be at least 10 characters");
  EXPECT_FALSE(id.IsSet());
  id.MinLength = 1;
  EXPECT_EQ(errorOf(id, "  abc "), "");
  EXPECT_EQ(id.ID(), "abc");
  EXPECT_TRUE(id.IsSet());
  PflagDravinID longer;
  longer.MinLength = 40;
  // Ten characters would satisfy the default, so this error comes from the raised minimum, which
  // the message also shows.
  EXPECT_EQ(errorOf(longer, "0123456789"), "dravin-id must be at least 40 characters");
}

// In "a, b" the blank after the comma is dropped, while " untrimmed ", which has no comma, keeps
// its blanks. A trailing comma adds an empty element, so "x," gives two.
TEST(PflagTest, StringSetSplitsOnCommas) {
  struct Case {
    std::vector<std::string> occurrences;
    std::vector<std::string> want;
  } cases[] = {
      {{"a, b"}, {"a", "b"}},
      {{"a b"}, {"a b"}},
      {{"x,"}, {"", "x"}},
      {{" untrimmed "}, {" untrimmed "}},
      {{"a", "b,c"}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    StringSet set;
    auto flag = NewPflagStringSet(set);
    for (const auto& o : c.occurrences) EXPECT_EQ(errorOf(flag, o), "");
    auto got = set.Elements().value_or(std::vector<std::string>{});
    // Sorting makes the comparison independent of the order in which the set returns its elements.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(flag.Size(), c.want.size());
  }
  StringSet one;
  auto flag = NewPflagStringSet(one);
  ASSERT_TRUE(flag.Set("only"));
  EXPECT_EQ(flag.String(), "only");
  EXPECT_EQ(flag.Strings().MarshalJSON(), R"(["only"])");
}

TEST(PflagTest, Glob) {
  PflagGlob g;
  EXPECT_FALSE(g.IsSet());
  EXPECT_FALSE(errorOf(g, "[oops").empty());
  EXPECT_FALSE(g.IsSet());
  ASSERT_EQ(errorOf(g, "b*{1,2}"), "");
  EXPECT_TRUE(g.IsSet());
  // "b*{1,2}" matches a text that begins with b and ends in 1 or 2, so "backup-3" fails on its
  // last character.
  EXPECT_TRUE(g.Match("backup-1"));
  EXPECT_FALSE(g.Match("backup-3"));
  // String does not return the text as given: it puts a backslash before the star and the braces.
  EXPECT_EQ(g.String(), "b\\*\\{1,2\\}");
}

TEST(PflagDeathTest, GlobMatchBeforeSetStops) {
  PflagGlob g;
  // EXPECT_DEATH runs the statement in a child process and matches its error output against a
  // regular expression, hence the escaped parentheses.
  EXPECT_DEATH((void)g.Match("x"), "PflagGlob should be set before using Match\\(\\)");
}

TEST(PflagTest, PathsOnTheBoundFileSystem) {
  MemFileSystem fs;
  ASSERT_TRUE(fs.MkdirAll("/etc/rigkit", 0755));
  ASSERT_TRUE(fs.WriteFile("/etc/rigkit/rigkit.hcl", "", 0600));

  PflagFilePath file;
  // Lookups now go to fs, so the errors below depend on the two entries made above and not on the
  // machine.
  file.SetFs(fs);
  EXPECT_EQ(errorOf(file, ""), "cannot use an empty value");
  EXPECT_EQ(errorOf(file, "/etc/rigkit"), "must be a path to a file");
  EXPECT_EQ(errorOf(file, "/nope"), "stat /nope: no such file or directory");
  EXPECT_EQ(errorOf(file, "/etc//rigkit/./rigkit.hcl"), "");
  // The path is stored in its cleaned form, without the double slash and the "." element.
  EXPECT_EQ(file.String(), "/etc/rigkit/rigkit.hcl");

  PflagDirPath dir;
  dir.SetFs(fs);
  EXPECT_EQ(errorOf(dir, ""), "cannot use an empty value");
  EXPECT_EQ(errorOf(dir, "/run/x"), "open /run/x: directory does not exist");
  EXPECT_EQ(errorOf(dir, "/etc/rigkit/rigkit.hcl"), "must be a path to a directory");
  EXPECT_EQ(errorOf(dir, "/etc/rigkit/"), "");
  EXPECT_EQ(dir.String(), "/etc/rigkit");
  EXPECT_EQ(errorOf(dir, "/run/x"), "open /run/x: directory does not exist");
  EXPECT_EQ(dir.String(), "/etc/rigkit");  // a failed Set keeps the value
}

TEST(PflagTest, RelativePathsBecomeAbsolute) {
  // The operating system's files, relative to the working directory.
  char tmpl[] = "/tmp/rigkit-pflag-XXXXXX";
  // mkdtemp writes the generated name over the X characters, so tmpl has to be a writable array
  // and not a pointer to a literal.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  OsFileSystem os;
  ASSERT_TRUE(os.WriteFile(dir + "/f.hcl", "", 0600));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process. Both Set calls happen before it is
  // restored, and their results are asserted only afterwards: an ASSERT that failed in between
  // would return early and leave later tests in the wrong directory.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  PflagFilePath file;
  auto s = file.Set("f.hcl");
  PflagAbsPath abs;
  auto a = abs.Set("x/../y");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(file.String(), dir + "/f.hcl");
  ASSERT_TRUE(a);
  // Neither x nor y was created, so PflagAbsPath does not require the path to exist.
  EXPECT_EQ(abs.String(), dir + "/y");
  EXPECT_EQ(errorOf(abs, ""), "cannot use an empty value");
  ASSERT_TRUE(os.RemoveAll(dir));
}

// A target of the same shape as the node enums.
struct Color {
  std::string value = "red";
  std::vector<std::string> FlagValues() const { return {"red", "green"}; }
  std::string String() const { return value; }
  Status UnmarshalFlag(std::string_view text) {
    // Returns before the assignment, so a refused text leaves value as it was.
    if (text != "red" && text != "green") return Fail(Errorf("{} must be a valid color", text));
    value = std::string(text);
    return Ok();
  }
};

TEST(PflagTest, EnumChangesTheTargetVariable) {
  Color c;
  auto flag = NewPflagEnum(&c);
  // The type name is built from the target's FlagValues, in their order.
  EXPECT_EQ(flag.Type(), "{red, green}");
  EXPECT_EQ(flag.String(), "red");
  EXPECT_EQ(errorOf(flag, "green"), "");
  EXPECT_EQ(c.value, "green");
  EXPECT_EQ(errorOf(flag, "blue"), "blue must be a valid color");
  EXPECT_EQ(c.value, "green");
  // The cast supplies the target type that a bare nullptr would not. Set on such a flag returns an
  // error instead of following the pointer.
  auto none = NewPflagEnum(static_cast<Color*>(nullptr));
  EXPECT_EQ(errorOf(none, "red"), "PflagEnum target must be a pointer");
}

TEST(PflagTest, Time) {
  // POSIX zone texts count hours west of UTC, so "UTC-2" lies two hours east and prints as +02:00.
  const rigkit::testing::ScopedTimeZone zone("UTC-2");

  PflagTime t;
  EXPECT_FALSE(t.IsSet());
  ASSERT_EQ(errorOf(t, "2024-03-05"), "");
  EXPECT_TRUE(t.IsSet());
  EXPECT_EQ(t.String(), "2024-03-05T00:00:00+02:00");  // local midnight
  ASSERT_EQ(errorOf(t, "2024-03-05T06:08:09Z"), "");
  EXPECT_EQ(t.String(), "2024-03-05T08:08:09+02:00");  // same instant, local zone
  // Set reads the clock somewhere between before and after, so the result must lie between those
  // two moments less one hour.
  auto before = std::chrono::system_clock::now();
  ASSERT_EQ(errorOf(t, "-1h"), "");
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(t.Time(), before - std::chrono::hours(1));
  EXPECT_LE(t.Time(), after - std::chrono::hours(1));
  // Beyond what a time point holds: refused, the value kept.
  const auto kept = t.Time();
  // As a duration this still fits a signed 64-bit count of nanoseconds, about 292 years, but added
  // to the present it passes 2262-04-11. The addition must therefore be checked too, not just the
  // parsing.
  EXPECT_EQ(errorOf(t, "9223372036s"),
            "Failed to set time: now 9223372036s: time out of range (1677-09-22 to 2262-04-11)");
  EXPECT_EQ(errorOf(t, "3000-01-01"),
            "Failed to set time: parsing time \"3000-01-01\": time out of range (1677-09-22 to 2262-04-11)");
  EXPECT_EQ(t.Time(), kept);
  EXPECT_EQ(errorOf(t, "yesterday"),
            "Failed to set time: unknown time format.\nValid formats are:\n"
            "2006-01-02T15:04:05-0700\n2006-01-02T15:04:05Z07:00\n2006-01-02T15:04:05\n2006-01-02");
}

}  // namespace
}  // namespace rigkit::util
