/*
 * Feeds fixed session texts to ReadLoginIdentity and compares all three parts of its result:
 * whether reading is over, the identity found, and the record's length in bytes. No process is
 * started, so partial output is simply a string cut short. A text that could still grow into a
 * record must leave reading open, while one that no longer can must end it without an identity.
 */
#include "ssh/login_identity.h"

#include <gtest/gtest.h>

#include <string>

namespace rigkit::ssh {
namespace {

// What a master's session says after its "ping" line, read into the login
// user's identity; anything but a whole, well-formed record leaves the
// `id` commands to ask.
TEST(LoginIdentityTest, Table) {
  struct Case {
    std::string name;
    std::string text;
    // False asks for more text; true with no identity means that waiting longer is pointless. So
    // "rigkit-" gives false, but "hel", which cannot begin the start line, gives true.
    bool done;
    std::optional<LoginIdentity> want;
    size_t length;  // of the record left out of what the session shows
  };
  const std::string record = "rigkit-id\n1000\n1000\nrigkit-id-end\n";
  std::string manyGroups;
  // Six-digit ids from 100000 to 119999 with 19999 blanks between them make a line of 139999
  // characters, which must be given up on even before its newline arrives.
  for (int g = 0; g < 20000; ++g) manyGroups += (g ? " " : "") + std::to_string(100000 + g);
  const std::string tooLong = "rigkit-id\n1000\n" + manyGroups + "\nrigkit-id-end\n";
  // A closed record with bad contents still has a length: "id -u failed" is 10 + 5 + 14 = 29
  // bytes. Carriage returns count too, so "root" is 11 + 3 + 3 + 15 = 32. A surplus or overlong
  // line gives 0.
  const Case cases[] = {
      {"normal", record, true, LoginIdentity{1000, {1000}}, record.size()},
      {"extra groups", "rigkit-id\n1001\n1001 27 4294967295\nrigkit-id-end\n", true,
       LoginIdentity{1001, {1001, 27, 4294967295u}}, 48},
      {"root", "rigkit-id\r\n0\r\n0\r\nrigkit-id-end\r\n", true, LoginIdentity{0, {0}}, 32},
      {"output after the record stays", record + "more\n", true, LoginIdentity{1000, {1000}}, record.size()},
      {"nothing yet", "", false, std::nullopt, 0},
      {"start line still coming", "rigkit-", false, std::nullopt, 0},
      {"record still coming", "rigkit-id\n1000\n10", false, std::nullopt, 0},
      {"missing line: another line came", "hello\n", true, std::nullopt, 0},
      {"missing line: another line is coming", "hel", true, std::nullopt, 0},
      {"id -u failed", "rigkit-id\n1000\nrigkit-id-end\n", true, std::nullopt, 29},
      {"both failed", "rigkit-id\nrigkit-id-end\n", true, std::nullopt, 24},
      {"junk uid", "rigkit-id\n10x0\n1000\nrigkit-id-end\n", true, std::nullopt, 34},
      {"two uids", "rigkit-id\n1000 1\n1000\nrigkit-id-end\n", true, std::nullopt, 36},
      {"signed uid", "rigkit-id\n-1\n1000\nrigkit-id-end\n", true, std::nullopt, 32},
      {"uid past 32 bits", "rigkit-id\n4294967296\n1000\nrigkit-id-end\n", true, std::nullopt, 40},
      {"double blank", "rigkit-id\n1000\n1000  27\nrigkit-id-end\n", true, std::nullopt, 38},
      {"trailing blank", "rigkit-id\n1000\n1000 \nrigkit-id-end\n", true, std::nullopt, 35},
      {"no groups", "rigkit-id\n1000\n\nrigkit-id-end\n", true, std::nullopt, 30},
      {"a line too many", "rigkit-id\n1000\n1000\n27\nrigkit-id-end\n", true, std::nullopt, 0},
      {"very long line", tooLong, true, std::nullopt, 0},
      {"very long line still coming", "rigkit-id\n1000\n" + manyGroups, true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadLoginIdentity(c.text);
    EXPECT_EQ(got.done, c.done);
    EXPECT_EQ(got.identity, c.want);
    EXPECT_EQ(got.length, c.length);
  }
}

}  // namespace
}  // namespace rigkit::ssh
