#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ssh/control_master.h"
#include "support/scratch_dir.h"
#include "util/commander/exec_cmd.h"

namespace rigkit::ssh {
namespace {

using namespace std::chrono_literals;

// What `id` prints here, for comparison.
std::string IdOutput(const char* args) {
  std::string out;
  FILE* p = ::popen((std::string("id ") + args).c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// An "ssh" in `dir`: as the master it makes the control path and holds on;
// as a command over the master it runs `session` as the remote side, "$1"
// being the command's remote command line.
void StandInSsh(const testing::ScratchDir& dir, const std::string& session) {
  dir.Script("ssh",
             "#!/bin/sh\n"
             "master=\n"
             "for a in \"$@\"; do case $a in -oControlPath=*) socket=${a#-oControlPath=};;"
             " -oControlMaster=yes) master=1;; esac; last=$a; done\n"
             "if [ -n \"$master\" ]; then : > \"$socket\"; exec sleep 600; fi\n"
             "set -- \"$last\"\n" +
                 session + "\n");
}

// A master whose "ssh" stands in for the login: it makes the control path
// and runs the round trip's remote part (given as the shell text `session`,
// where "$1" is the round trip's remote command) in this machine's shell;
// its directory's bin/ holds an `id` that fails.
// The start returns at "ping"; the identity is what the session says after
// it, or none, without waiting, when it says something else or ends.
TEST(ControlMasterIdentityTest, TheSessionSaysWhoTheLoginUserIs) {
  struct Case {
    std::string name;
    std::string session;
    bool learnt;
  };
  const Case cases[] = {
      {"the session runs the master's command", "exec /bin/sh -c \"$1\"", true},
      {"a fixed command says something else", "echo ping; echo motd; exec cat", false},
      {"the shell ends after ping", "echo ping; sleep 1", false},
      {"id fails", "PATH=${0%/*}/bin:$PATH; export PATH; exec /bin/sh -c \"$1\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    StandInSsh(dir, c.session);
    dir.Script("bin/id", "#!/bin/sh\necho 'id: cannot find name for user ID' >&2\nexit 1\n");
    ControlMaster m([](const auto& fn) { fn(false); }, util::commander::NewCommander({util::commander::Execer}),
                    dir.Path("ssh"), dir.Path("master.socket"), SSHHostConfig{.Host = "h1"}, 5);
    m.RoundTripInSession();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto started = m.Start(ctx);
    ASSERT_TRUE(started.has_value()) << started.error().What();
    auto identity = m.Identity(ctx);
    EXPECT_FALSE(ctx.Done()) << "the identity was waited for to the end";
    if (!c.learnt) {
      EXPECT_EQ(identity, std::nullopt);
      continue;
    }
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(std::to_string(identity->UID) + "\n", IdOutput("-u"));
    std::string groups;
    for (auto g : identity->Groups) groups += (groups.empty() ? "" : " ") + std::to_string(g);
    EXPECT_EQ(groups + "\n", IdOutput("-G"));
    EXPECT_EQ(m.Identity(ctx), identity) << "asked again";
  }
}

// A master whose session was given a question answers it after the
// identity, without a command of its own; a session that says something
// else, or ends, gives no answer, without waiting. What the answer printed
// is not part of what the session shows in its errors.
TEST(ControlMasterIdentityTest, TheSessionAnswersItsQuestion) {
  struct Case {
    std::string name;
    std::string session;
    std::optional<SessionAnswer> want;
  };
  const Case cases[] = {
      {"the session runs the master's command", "exec /bin/sh -c \"$1\"",
       SessionAnswer{0, "{\"user\": \"dravinctl\"}\n"}},
      {"a fixed command says something else", "echo ping; echo motd; exec cat", std::nullopt},
      {"the shell ends after the identity", "echo ping; echo rigkit-id; echo rigkit-id-end; sleep 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    StandInSsh(dir, c.session);
    ControlMaster m([](const auto& fn) { fn(false); }, util::commander::NewCommander({util::commander::Execer}),
                    dir.Path("ssh"), dir.Path("master.socket"), SSHHostConfig{.Host = "h1"}, 5);
    m.RoundTripInSession();
    m.AskInSession({"/bin/sh", "-c", "echo '{\"user\": \"dravinctl\"}'"});
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto started = m.Start(ctx);
    ASSERT_TRUE(started.has_value()) << started.error().What();
    EXPECT_EQ(m.Answer(ctx), c.want);
    EXPECT_FALSE(ctx.Done()) << "the answer was waited for to the end";
    if (c.want) {
      EXPECT_TRUE(m.Identity(ctx).has_value());
    }
  }
}

}  // namespace
}  // namespace rigkit::ssh
