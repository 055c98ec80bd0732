/*
 * Checks the text of the dravinctl commands that a dry run shows to the operator. Each test fills
 * an options struct, passes it to a message function and compares the rendered outline with the
 * exact expected line. The table tests share one case type and one checking helper, while the last
 * two tests look at password masking and at the plan inside the confirmation question. The
 * expected lines fix the order of the flags, which unset fields are dropped and which flags stay
 * with an empty value.
 */
#include "rigkit/dryrun/dryrun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/dry_run.h"

namespace rigkit::dryrun {
namespace {

namespace client = dravinctl::client;

// The plan is already built when a table is initialised, so the message functions have run for
// every row before the first row is checked.
struct Case {
  std::string name;
  util::outline::Tree plan;
  std::string line;
};

// Every plan is exactly one outline node holding the line.
void ExpectPlan(const Case& c) {
  SCOPED_TRACE(c.name);
  // A failed ASSERT returns from this helper only, so the caller's loop still goes on to the next
  // case.
  ASSERT_EQ(c.plan.Size(), 1U);
  EXPECT_EQ(c.plan.Render(), c.line);
}

// The host flag is written even when its value is empty: with only port 3306 set, the line reads
// "--host", two blanks, then "--port 3306". The other fields vanish with their flags when unset.
TEST(DryRunTest, AddAggregator) {
  const std::vector<Case> cases = {
      {"host only", AddAggregatorMessage({.Host = "h1"}), "Run 'dravinctl add-aggregator --host h1'"},
      {"all fields in call order",
       AddAggregatorMessage({.Host = "h1", .Port = 3307, .User = "root", .Password = "secret"}),
       "Run 'dravinctl add-aggregator --host h1 --port 3307 --user root --password ●●●●●●'"},
      {"password without user", AddAggregatorMessage({.Host = "h1", .Password = "x"}),
       "Run 'dravinctl add-aggregator --host h1 --password ●●●●●●'"},
      {"empty host keeps its flag", AddAggregatorMessage({.Port = 3306}),
       "Run 'dravinctl add-aggregator --host  --port 3306'"},
      {"blanks are not quoted", AddAggregatorMessage({.Host = "my host", .User = "a b"}),
       "Run 'dravinctl add-aggregator --host my host --user a b'"},
  };
  for (const auto& c : cases) ExpectPlan(c);
}

// Group 0 counts as not set and gives no flag, while 1 and 2 are written after every other flag.
TEST(DryRunTest, AddLeaf) {
  const std::vector<Case> cases = {
      {"host only", AddLeafMessage({.Host = "h1"}), "Run 'dravinctl add-leaf --host h1'"},
      {"group 2 comes last",
       AddLeafMessage({.Host = "h1", .Port = 3308, .User = "root", .Password = "pw", .AvailabilityGroup = 2}),
       "Run 'dravinctl add-leaf --host h1 --port 3308 --user root --password ●●●●●● --availability-group 2'"},
      {"group 0 is left out", AddLeafMessage({.Host = "h1", .Port = 3308, .AvailabilityGroup = 0}),
       "Run 'dravinctl add-leaf --host h1 --port 3308'"},
      {"group without the rest", AddLeafMessage({.Host = "h1", .AvailabilityGroup = 1}),
       "Run 'dravinctl add-leaf --host h1 --availability-group 1'"},
  };
  for (const auto& c : cases) ExpectPlan(c);
}

// Neither flag is optional here. With both values empty, a blank is left before the closing quote.
TEST(DryRunTest, BootstrapAggregator) {
  const std::vector<Case> cases = {
      {"both given", BootstrapAggregatorMessage({.Host = "10.0.0.1", .DravinID = "ABCDEF0123456789"}),
       "Run 'dravinctl bootstrap-aggregator --host 10.0.0.1 --dravin-id ABCDEF0123456789'"},
      {"empty values stay in place", BootstrapAggregatorMessage({}),
       "Run 'dravinctl bootstrap-aggregator --host  --dravin-id '"},
  };
  for (const auto& c : cases) ExpectPlan(c);
}

// No flag is unconditional, so empty options give the bare command with no trailing blank.
TEST(DryRunTest, RegisterNode) {
  const std::vector<Case> cases = {
      {"nothing set", RegisterNodeMessage({}), "Run 'dravinctl register-node'"},
      {"force only", RegisterNodeMessage({.Force = true}), "Run 'dravinctl register-node --force'"},
      {"everything in call order",
       RegisterNodeMessage({.ConfigPath = "/var/lib/n1/dravin.cnf",
                            .AuditlogsDir = "/a",
                            .DataDir = "/d",
                            .PlancacheDir = "/p",
                            .TracelogsDir = "/t",
                            .Port = 3306,
                            .PidFile = "/run/n1.pid",
                            .Password = "pw",
                            .Force = true}),
       "Run 'dravinctl register-node --dravin-config /var/lib/n1/dravin.cnf --auditlogsdir /a --datadir /d "
       "--plancachedir /p --tracelogsdir /t --port 3306 --pid-file /run/n1.pid --password ●●●●●● --force'"},
      {"some directories", RegisterNodeMessage({.ConfigPath = "/c.cnf", .DataDir = "/d", .Port = 3307}),
       "Run 'dravinctl register-node --dravin-config /c.cnf --datadir /d --port 3307'"},
      {"path with blanks unquoted", RegisterNodeMessage({.ConfigPath = "/my dir/x.cnf"}),
       "Run 'dravinctl register-node --dravin-config /my dir/x.cnf'"},
  };
  for (const auto& c : cases) ExpectPlan(c);
}

// The password's text, whatever it is, never reaches the line: only the mask
// shows, and only when a password is given.
TEST(DryRunTest, PasswordIsAlwaysTheSameMask) {
  // Six dots for passwords of 1, 9, 200 and 3 characters, so the mask does not give away the
  // length.
  const std::string mask = "--password ●●●●●●";
  for (const std::string& pw : std::vector<std::string>{"q", "p@ss w0rd", std::string(200, 'z'), "●●●"}) {
    SCOPED_TRACE(pw);
    const std::vector<std::string> lines = {
        AddAggregatorMessage({.Host = "h", .Password = pw}).Render(),
        AddLeafMessage({.Host = "h", .Password = pw}).Render(),
        RegisterNodeMessage({.Password = pw}).Render(),
    };
    for (const auto& line : lines) {
      // The password is the last flag set in each of the three commands, so the closing quote must
      // follow the mask at once. A mask with more dots would fail here.
      EXPECT_NE(line.find(mask + "'"), std::string::npos) << line;
      // The first and last match are the same, so the mask appears once. The check above rules out
      // the case where both are npos.
      EXPECT_EQ(line.find(mask), line.rfind(mask)) << line;
      // Three dots are part of the six-dot mask and would be found in every line, so this password
      // cannot be searched for.
      if (pw != "●●●") {
        EXPECT_EQ(line.find(pw), std::string::npos) << line;
      }
    }
  }
  // An empty password is treated like one that was not given: the flag goes too, not just its
  // value.
  EXPECT_EQ(AddAggregatorMessage({.Host = "h", .Password = ""}).Render().find("--password"), std::string::npos);
  EXPECT_EQ(AddLeafMessage({.Host = "h"}).Render().find("--password"), std::string::npos);
  EXPECT_EQ(RegisterNodeMessage({.Force = true}).Render().find("--password"), std::string::npos);
}

TEST(DryRunTest, UnderTheConfirmationHeading) {
  EXPECT_EQ(util::DryRunMessage("Rigkit is about to perform the following actions on host h1:",
                                AddLeafMessage({.Host = "h1", .Port = 3308, .Password = "pw"})),
            "Rigkit is about to perform the following actions on host h1:\n"
            "  · Run 'dravinctl add-leaf --host h1 --port 3308 --password ●●●●●●'\n"
            "\n"
            "Would you like to continue?");
}

}  // namespace
}  // namespace rigkit::dryrun
