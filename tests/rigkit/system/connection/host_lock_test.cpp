#include "rigkit/system/connection/host_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/commander/exec_cmd.h"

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

// A shell that says it left the lock to its keeper may end before its
// last line has come through: the lock is still held, by the keeper it
// names, and is the caller's to let go, not a failure that leaves the keeper
// holding it. The host here is this one, its connection a shell that calls
// itself sshd, and the keeper's line is passed on only after that shell
// ended; a second session is told another connection, so that the lock
// goes to a keeper.
TEST(LockOnHostTest, AKeepersLineArrivingAfterItsShellEndedStillHolds) {
  char tmpl[] = "/tmp/rigkit-keeper-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  struct Remove {
    std::filesystem::path dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  const std::string sshd = (dir / "sshd").string();
  std::filesystem::create_symlink("/bin/sh", sshd);
  const std::string late = (dir / "late").string();
  util::commander::Commander base = util::commander::NewCommander({util::commander::Execer});
  util::commander::Commander host = [&](const Context& ctx, const std::string& program,
                                        const std::vector<std::string>& args) {
    if (program == "sh" && args.size() >= 2 && args[0] == "-c") {
      if (args[1] == kHostLockScript) {
        std::vector<std::string> wrapped{"-c",
                                         args.back() == "keep"
                                             ? "\"$@\" >'" + late + "'; s=$?; (sleep 1; cat -- '" + late + "') & exit $s"
                                             : "\"$@\"; exit $?",
                                         "sshd", "sh"};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return base(ctx, sshd, wrapped);
      }
      if (args[1].find("connection && echo") != std::string::npos) return base(ctx, "echo", {"elsewhere"});
    }
    return base(ctx, program, args);
  };
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto held = LockOnHost(ctx, host, (dir / "db.lock").string(), 0644, "", "a connection");
  ASSERT_TRUE(held.has_value()) << held.error().What();
}

}  // namespace
}  // namespace rigkit::system::connection
