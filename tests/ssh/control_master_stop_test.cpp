#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "ssh/control_master.h"
#include "support/scratch_dir.h"
#include "util/commander/exec_cmd.h"

namespace rigkit::ssh {
namespace {

using namespace std::chrono_literals;

// A master without a session of its own, stopped by the SIGTERM it is sent.
// ssh makes its control socket before it handles SIGTERM, so under load the
// signal can end it the default way, leaving the socket behind: the master
// is stopped all the same, and no socket is left for the next start to trip
// over. A master that answers the signal with a failure of its own still
// fails the stop.
TEST(ControlMasterStopTest, TheSignalThatEndsTheMasterIsTheStop) {
  struct Case {
    std::string name;
    // How "ssh" answers SIGTERM, set before its socket exists: the stop
    // may come as soon as the socket is there.
    std::string on_term;
    std::string then;  // what "ssh" does once its socket exists
    bool stopped;
  };
  const Case cases[] = {
      {"ssh handles SIGTERM, removes its socket and exits with 0", "trap 'rm -f \"$sock\"; exit 0' TERM",
       "while :; do sleep 1; done", true},
      {"SIGTERM ends ssh before it handles the signal", "", "exec sleep 60", true},
      {"ssh ends with a failure of its own", "trap 'rm -f \"$sock\"; exit 255' TERM", "while :; do sleep 1; done",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    dir.Script("ssh",
               "#!/bin/sh\n"
               "for a in \"$@\"; do case $a in -oControlPath=*) sock=${a#-oControlPath=};; esac; done\n" +
                   c.on_term + "\n: > \"$sock\"\n" + c.then + "\n");
    ControlMaster m([](const auto& fn) { fn(false); }, util::commander::NewCommander({util::commander::Execer}),
                    dir.Path("ssh"), dir.Path("master.socket"), SSHHostConfig{.Host = "h1"}, 5);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto started = m.Start(ctx);
    ASSERT_TRUE(started.has_value()) << started.error().What();
    auto stopped = m.Stop(ctx);
    EXPECT_FALSE(ctx.Done());
    EXPECT_EQ(stopped.has_value(), c.stopped) << (stopped ? "" : stopped.error().What());
    struct stat st {};
    if (c.stopped) {
      EXPECT_NE(lstat(dir.Path("master.socket").c_str(), &st), 0) << "the socket was left";
    }
  }
}

}  // namespace
}  // namespace rigkit::ssh
