#include "rigkit/system/connection/host_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rigkit::system::connection {
namespace {

// The line by which a host's shell says it left a lock to a keeper, as it
// arrives over a terminal; only a file that can be let go and a process
// number are taken.
TEST(KeeperLineTest, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<KeeperLine> want;
  };
  const Case cases[] = {
      {"over a terminal", " /tmp/tmp.AbC123 4242\r\n", KeeperLine{"/tmp/tmp.AbC123", "4242"}},
      {"a blank in the directory", " /tmp/a dir/tmp.x 7\n", KeeperLine{"/tmp/a dir/tmp.x", "7"}},
      {"a session holder's connection only", " 18639\r\n", std::nullopt},
      {"nothing", "", std::nullopt},
      {"a relative file", " tmp.x 7\n", std::nullopt},
      {"no number", " /tmp/tmp.x\n", std::nullopt},
      {"a number that is not one", " /tmp/tmp.x 7a\n", std::nullopt},
      {"a signed number", " /tmp/tmp.x -7\n", std::nullopt},
      {"a number too long", " /tmp/tmp.x 12345678901\n", std::nullopt},
      {"a file of two lines", " /tmp/a\nb 7\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadKeeperLine(c.text), c.want);
  }
}

}  // namespace
}  // namespace rigkit::system::connection
