/*
 * Runs the dpkg and rpm package hosts against scripted command replies and checks what they list,
 * which commands they issue and what they log. Finding the active package is a chain: which
 * locates dravinctl, readlink resolves it, and the package tool names the owner of the resolved
 * file. The handler made by host() answers that chain and the listing, so a test can replace the
 * reply of one step and leave the others working.
 */
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/system/pkg/managers.h"
#include "support/fake_commander.h"

namespace rigkit::system::pkg {
namespace {

using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

const Context kToolCtx = Context::Background();

// The order of the two members matters: default member initializers run in declaration order, and
// the one for io reads log through this. With io first, the manager would be handed a pointer that
// is not yet constructed.
struct Logs {
  std::shared_ptr<io::BufferWriter> log = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::Manager> io = [this] {
    auto m = std::make_shared<io::Manager>(std::make_shared<io::StringReader>(""),
                                           std::make_shared<io::BufferWriter>(), log);
    m->SetVerbosity(3);
    return m;
  }();
};

// dpkg-query --show and rpm --query --all answer `listing`; the active
// dravinctl resolves to /opt/<active>/dravinctl, owned by `active`.
FakeCommander::Handler host(std::string listing, std::string active = "") {
  return [listing, active](const FakeCall& c) -> FakeReply {
    if (c.program == "which") {
      // The probe for which itself succeeds even with no active package, so an empty `active`
      // reads as a missing dravinctl and not as a missing which.
      if (c.args[0] == "which") return {"/usr/bin/which\n"};
      if (active.empty()) return {"", "", 1};
      return {"/usr/bin/dravinctl\n"};
    }
    if (c.program == "readlink") return {"/opt/" + active + "/dravinctl"};
    if (c.program == "dpkg-query" && c.args[0] == "--search") return {active + ": " + c.args[1] + "\n"};
    // Both owner queries have to be matched before the next line, which takes each remaining
    // dpkg-query or rpm call as a listing.
    if (c.program == "rpm" && c.args[0] == "--query" && c.args[1] == "--queryformat") return {active};
    // The text on standard error comes with a successful exit, so a listing has to be accepted in
    // spite of a warning.
    if (c.program == "dpkg-query" || c.program == "rpm") return {listing, "a warning"};
    return {"", "unexpected", 127};
  };
}

// Sorting a copy by name frees the expectations from the order the tool printed: the rpm case
// below lists 7.0.15 before 7.0.14 and expects them the other way round.
std::vector<PackageInfo> sorted(std::vector<PackageInfo> v) {
  std::ranges::sort(v, {}, &PackageInfo::Name);
  return v;
}

TEST(ToolHostTest, InstalledPackages) {
  // The first case passes five package rows and keeps one: 7.0.14 is in state rc, removed with its
  // configuration files left, and the last three names are not those of a versioned server
  // package. Blank rows differ by tool: dpkg skips empty lines and lines of spaces, while rpm
  // skips an empty line but rejects one of three spaces.
  struct Case {
    std::string name;
    bool rpm;
    std::string listing;
    std::vector<PackageInfo> want;
    std::string err;
  } cases[] = {
      {"dpkg: installed and config-files only", false,
       "dravin-server7.0.15 7.0.15 ii \ndravin-server7.0.14 7.0.14 rc \n\n   \ndravin-server 1.0 ii \n"
       "dravin-server-tools 7.0.15 ii \nlibc6 2.36 ii \n",
       {{"dravin-server7.0.15", "7.0.15", true}},
       ""},
      {"dpkg: two fields", false, "dravin-server7.0.15 7.0.15\n", {},
       "could not parse dpkg-query output: dravin-server7.0.15 7.0.15"},
      {"dpkg: unknown status", false, "dravin-server7.0.15 7.0.15 iz\n", {},
       "could not parse dpkg-query output: dravin-server7.0.15 7.0.15 iz: unrecognized status component: z"},
      {"rpm: two versions", true,
       "dravin-server7.0.15 7.0.15\n\ndravin-server7.0.14 7.0.14\ndravin-server-tools 1\nbash 5\n",
       {{"dravin-server7.0.14", "7.0.14", false}, {"dravin-server7.0.15", "7.0.15", true}},
       ""},
      {"rpm: line of blanks", true, "dravin-server7.0.15 7.0.15\n   \n", {}, "could not parse rpm --query output:    "},
      {"rpm: one field", true, "dravin-server7.0.15\n", {}, "could not parse rpm --query output: dravin-server7.0.15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommander fake(host(c.listing, "dravin-server7.0.15"));
    Logs logs;
    std::unique_ptr<ToolHost> h;
    if (c.rpm) {
      h = std::make_unique<RPMHost>(fake.Runner(), "", logs.io);
    } else {
      h = std::make_unique<DpkgHost>(fake.Runner(), "", logs.io);
    }
    auto got = h->InstalledPackages(kToolCtx);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(sorted(*got), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.err);
      // A listing that cannot be parsed is logged in the same form as a failed command, though the
      // tool itself exited with 0.
      if (c.rpm) {
        EXPECT_NE(logs.log->Contents().find("\"rpm --query\" failed; STDOUT: "), std::string::npos);
      }
    }
  }
}

TEST(ToolHostTest, NoDravinctlMeansNoActivePackage) {
  FakeCommander fake(host("dravin-server7.0.15 7.0.15 ii\n"));
  DpkgHost h(fake.Runner(), "", nullptr);
  auto got = h.InstalledPackages(kToolCtx);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, (std::vector<PackageInfo>{{"dravin-server7.0.15", "7.0.15", false}}));
}

// Each step of finding the active package may answer that there is none,
// which leaves every package inactive; a step that got no answer (ssh's own
// exit status 255, a command that could not start, a context that ended)
// fails the listing instead of passing the active package for absent.
TEST(ToolHostTest, OnlyAnAnsweredAbsenceLeavesNoPackageActive) {
  const FakeReply answeredNo{"", "", 1};
  const FakeReply sshFailed{"", "", 255};
  const FakeReply notStarted{.start_error = "fork: resource temporarily unavailable"};
  struct Case {
    std::string name;
    std::string step;  // the program whose call fails: which (of dravinctl), readlink, or the owner query
    FakeReply reply;
    // The cases that set this reuse answeredNo, so the context alone turns an accepted absence
    // into a failure: "unresolved path" and "readlink after the context ended" get the same reply
    // and expect opposite results.
    bool contextEnded = false;
    bool ok = false;
  } cases[] = {
      {"no dravinctl", "which", answeredNo, false, true},
      {"unresolved path", "readlink", answeredNo, false, true},
      {"no owner", "owner", answeredNo, false, true},
      {"look-up over a broken connection", "which", sshFailed},
      {"readlink over a broken connection", "readlink", sshFailed},
      {"owner over a broken connection", "owner", sshFailed},
      {"look-up not started", "which", notStarted},
      {"readlink not started", "readlink", notStarted},
      {"owner not started", "owner", notStarted},
      {"look-up after the context ended", "which", answeredNo, true},
      {"readlink after the context ended", "readlink", answeredNo, true},
      {"owner after the context ended", "owner", answeredNo, true},
  };
  // Cancelled once before the loops; an ended context stays ended, so the cases can share it.
  auto [ended, cancel] = WithCancel(kToolCtx);
  cancel();
  for (bool rpm : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(rpm ? "rpm: " : "dpkg: ") + c.name);
      const std::string listing = rpm ? "dravin-server7.0.15 7.0.15\n" : "dravin-server7.0.15 7.0.15 ii\n";
      auto normal = host(listing, "dravin-server7.0.15");
      FakeCommander fake([&](const FakeCall& call) -> FakeReply {
        const bool owner = (call.program == "dpkg-query" && call.args[0] == "--search") ||
                           (call.program == "rpm" && call.args[1] == "--queryformat" && call.args[2] == "%{NAME}");
        // The probe `which which` does not count as the look-up and keeps its normal answer.
        const bool lookup = call.program == "which" && call.args[0] == "dravinctl";
        if ((c.step == "which" && lookup) || (c.step == "readlink" && call.program == "readlink") ||
            (c.step == "owner" && owner)) {
          return c.reply;
        }
        return normal(call);
      });
      std::unique_ptr<ToolHost> h;
      if (rpm) {
        h = std::make_unique<RPMHost>(fake.Runner(), "", nullptr);
      } else {
        h = std::make_unique<DpkgHost>(fake.Runner(), "", nullptr);
      }
      auto got = h->InstalledPackages(c.contextEnded ? ended : kToolCtx);
      if (c.ok) {
        ASSERT_TRUE(got) << got.error().What();
        // With the normal handler this package would be active, so false shows that the absent
        // answer took effect.
        EXPECT_EQ(*got, (std::vector<PackageInfo>{{"dravin-server7.0.15", "7.0.15", false}}));
      } else {
        // The streamed text is evaluated when the expectation fails, which is when got holds a
        // value, so got->size() is valid there.
        EXPECT_FALSE(got) << "listed " << got->size() << " packages";
      }
    }
  }
}

TEST(ToolHostTest, RegisteredDravinctlPathIsResolvedNotLookedUp) {
  FakeCommander fake(host("dravin-server7.0.15 7.0.15\n", "dravin-server7.0.15"));
  RPMHost h(fake.Runner(), "/usr/local/bin/dravinctl", nullptr);
  auto got = h.InstalledPackages(kToolCtx);
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)[0].Active);
  auto lines = fake.CallLines();
  EXPECT_TRUE(std::ranges::none_of(lines, [](const std::string& l) { return l.starts_with("which"); }));
  EXPECT_EQ(lines[0], "readlink --canonicalize --no-newline -- /usr/local/bin/dravinctl");
  // The owner is asked for the resolved file and not for the registered path, which may be a link.
  EXPECT_EQ(lines[1], "rpm --query --queryformat %{NAME} --file /opt/dravin-server7.0.15/dravinctl");
}

// A single line "package: path" yields the text before the colon. Two lines name two owners and an
// empty line names none; both are errors, and the message puts the raw output after a line break,
// so the output "\n" gives a message ending in two.
TEST(DpkgHostTest, Owner) {
  struct Case {
    std::string out;
    std::string want, err;
  } cases[] = {
      {"dravin-server7.0.15: /opt/x\n", "dravin-server7.0.15", ""},
      {"a: /opt/x\nb: /opt/x\n", "", "could not parse dpkg-query output:\na: /opt/x\nb: /opt/x\n"},
      {"\n", "", "could not parse dpkg-query output:\n\n"},
  };
  for (const auto& c : cases) {
    FakeCommander fake([&](const FakeCall&) { return FakeReply{c.out}; });
    DpkgHost h(fake.Runner(), "", nullptr);
    auto got = h.Owner(kToolCtx, "/opt/x");
    if (c.err.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.err);
    }
  }
}

TEST(ToolHostTest, CommandsAndLogging) {
  struct Case {
    std::string name;
    std::function<Status(ToolHost&)> op;
    std::string line, label;
    bool rpm;
  } cases[] = {
      {"dpkg install", [](ToolHost& h) { return h.Install(kToolCtx, "/tmp/p.deb"); }, "dpkg --install /tmp/p.deb",
       "dpkg --install", false},
      {"dpkg remove", [](ToolHost& h) { return h.Uninstall(kToolCtx, "dravin-server7.0.15"); },
       "dpkg --remove dravin-server7.0.15", "dpkg --remove", false},
      {"rpm install", [](ToolHost& h) { return h.Install(kToolCtx, "/tmp/p.rpm"); },
       "rpm --install --replacepkgs /tmp/p.rpm", "rpm --install", true},
      {"rpm erase", [](ToolHost& h) { return h.Uninstall(kToolCtx, "dravin-server7.0.15"); },
       "rpm --erase dravin-server7.0.15", "rpm --erase", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int code : {0, 1}) {
      FakeCommander fake([&](const FakeCall&) { return FakeReply{"the output", "the errors", code}; });
      Logs logs;
      std::unique_ptr<ToolHost> h;
      if (c.rpm) {
        h = std::make_unique<RPMHost>(fake.Runner(), "", logs.io);
      } else {
        h = std::make_unique<DpkgHost>(fake.Runner(), "", logs.io);
      }
      auto st = c.op(*h);
      // One command and no more, whatever its exit status, so a failed install is not tried again.
      EXPECT_EQ(fake.CallLines(), std::vector<std::string>{c.line});
      std::string log = logs.log->Contents();
      // A tool may warn and still exit with 0, so standard error has to reach the log on success
      // too; on failure both streams have to be there, standard output first.
      if (code == 0) {
        EXPECT_TRUE(st);
        EXPECT_NE(log.find("STDERR of \"" + c.label + "\": the errors"), std::string::npos) << log;
      } else {
        EXPECT_FALSE(st);
        EXPECT_NE(log.find("\"" + c.label + "\" failed; STDOUT: the output\nSTDERR: the errors"), std::string::npos)
            << log;
      }
    }
  }
}

}  // namespace
}  // namespace rigkit::system::pkg
