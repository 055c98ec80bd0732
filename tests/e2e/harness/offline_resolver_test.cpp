// The offline resolver: names it was given resolve, every other name fails
// at once, and the machine's own files are untouched.
#include "support/offline_resolver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace rigkit::testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(OfflineResolver, ResolvesOnlyWhatTheTestGives) {
  auto offline = OfflineResolver::Create({{"127.0.0.11", "db1 db1.cluster"}});
  ASSERT_TRUE(offline) << offline.error().What();
  const std::string machineResolvConf = readFile("/etc/resolv.conf");

  struct Case {
    const char* name;
    int code;
    const char* address;
  };
  const Case cases[] = {
      {"db1", 0, "127.0.0.11"},
      {"db1.cluster", 0, "127.0.0.11"},
      {"localhost", 0, "127.0.0.1"},
      // Not in the list: the lookup fails (getent's 2: not found) without
      // waiting for an answer.
      {"db2", 2, ""},
      {"unlisted.example", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = (*offline)->Run("/usr/bin/getent", {"ahostsv4", c.name});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(' ')), c.address);
  }

  auto r = (*offline)->Run("/bin/cat", {"/etc/resolv.conf"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("nameserver ") + kSilentResolver + "\noptions timeout:1 attempts:1\n");
  EXPECT_EQ(readFile("/etc/resolv.conf"), machineResolvConf);
}

TEST(OfflineResolver, KeepsExitCodesAndArguments) {
  auto offline = OfflineResolver::Create();
  ASSERT_TRUE(offline) << offline.error().What();
  auto r = (*offline)->Run("/bin/sh", {"-c", "printf '%s|' \"$@\"; exit 7", "sh", "a b", "", "$HOME"});
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_EQ(r.out, "a b||$HOME|");
}

}  // namespace
}  // namespace rigkit::testing
