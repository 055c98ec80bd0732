/*
 * Checks named test points that running code asks about: Init takes an io manager and the enabled
 * names, Wrenched tells whether a point fires, and HoldFor puts a question to the user when one
 * does. That state is shared by the process and outlives a test, so the harness captures the
 * output in buffers and resets the state when it is destroyed.
 */
#include "rigkit/wrench/wrench.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "io/manager.h"

namespace rigkit::wrench {
namespace {

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

struct Harness {
  explicit Harness(int verbosity = 2)
      : out(std::make_shared<io::BufferWriter>()),
        log(std::make_shared<io::BufferWriter>()),
        io(std::make_shared<io::StringReader>(""), out, log) {
    io.SetVerbosity(verbosity);
    io.SetInteractive(false);
    io.SetTTY(false);
  }
  // The body of a destructor runs before the members are destroyed, so the shared state lets go of
  // io while it still exists. Without this the next test would start with a dangling manager.
  ~Harness() { Init(nullptr, {}); }
  std::shared_ptr<io::BufferWriter> out;
  std::shared_ptr<io::BufferWriter> log;
  io::Manager io;
};

TEST(Wrench, NothingFiresWithoutEnabledNames) {
  Harness h;
  Init(&h.io, {});
  EXPECT_FALSE(Wrenched(FailFinalRebalance));
  EXPECT_FALSE(Wrenched(FailAttach1, {true}));
  HoldFor(HoldExplainRepairTable, {true});
  EXPECT_EQ(count(h.log->Contents(), "WRENCHED"), 0u);
  EXPECT_EQ(h.out->Contents(), "");
}

TEST(Wrench, BeforeInitNothingFires) {
  Init(nullptr, {});
  EXPECT_FALSE(Wrenched(FailStopLeaf));
}

TEST(Wrench, ExtraConditionsMustAllHold) {
  Harness h;
  Init(&h.io, {std::string(FailAttach1)});
  struct Case {
    const char* name;
    Wrench wrench;
    std::initializer_list<bool> conditions;
    bool want;
  };
  const Case cases[] = {
      {"leaf of group 1", FailAttach1, {true}, true},
      {"leaf of group 2", FailAttach1, {false}, false},
      {"no extra condition", FailAttach1, {}, true},
      {"one of two conditions false", FailAttach1, {true, false}, false},
      {"other point not enabled", FailAttach2, {true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Wrenched(c.wrench, c.conditions), c.want);
  }
  // Two of the five cases fire, the first and the third; a point held back by a false condition
  // writes no line.
  EXPECT_EQ(count(h.log->Contents(), "------------ WRENCHED fail-attach-1 ------------"), 2u);
}

TEST(Wrench, EnabledNamesAreLoggedAtStartAndEachTimeTheyFire) {
  Harness h;
  Init(&h.io, {"fail-stop-leaf", "shorter-timeouts", "fail-stop-leaf"});
  EXPECT_EQ(count(h.log->Contents(), "--------- SETTING WRENCH fail-stop-leaf ---------"), 2u);
  EXPECT_EQ(count(h.log->Contents(), "--------- SETTING WRENCH shorter-timeouts ---------"), 1u);
  EXPECT_TRUE(Wrenched(FailStopLeaf));
  EXPECT_TRUE(Wrenched(FailStopLeaf));
  EXPECT_TRUE(Wrenched(ShorterTimeouts));
  EXPECT_EQ(count(h.log->Contents(), "WRENCHED fail-stop-leaf"), 2u);
  EXPECT_EQ(count(h.log->Contents(), "WRENCHED shorter-timeouts"), 1u);
  // Three settings, the repeated name counted twice, and three firings: 3 + 3 = 6 lines.
  EXPECT_EQ(count(h.log->Contents(), "Debug "), 6u);
}

TEST(Wrench, BelowDebugVerbosityNothingIsLogged) {
  Harness h(1);
  Init(&h.io, {"fail-stop-leaf"});
  // Verbosity silences the log line and not the point, which still fires.
  EXPECT_TRUE(Wrenched(FailStopLeaf));
  EXPECT_EQ(h.log->Contents(), "");
}

TEST(Wrench, HoldPrintsTheQuestionUnderYesOnlyWhenItFires) {
  Harness h;
  Init(&h.io, {std::string(HoldExplainRepairTable)});
  // The condition is false for x_db_1 and true for x_db_0, so the loop asks once.
  for (const char* db : {"x_db_1", "x_db_0"}) HoldFor(HoldExplainRepairTable, {std::string(db) == "x_db_0"});
  EXPECT_EQ(count(h.out->Contents(), "HOLDING WRENCH FOR hold-explain-repair-table"), 1u);
  EXPECT_EQ(count(h.out->Contents(), "Automatically selected yes, non-interactive mode enabled"), 1u);
}

TEST(Wrench, HoldShowsNothingInJsonFormat) {
  Harness h;
  h.io.SetFormat(io::output::Format::JSON);
  Init(&h.io, {std::string(HoldExplainRepairTable)});
  HoldFor(HoldExplainRepairTable);
  // The point fires, as the log shows, but a question here would spoil the JSON on standard
  // output.
  EXPECT_EQ(h.out->Contents(), "");
  EXPECT_EQ(count(h.log->Contents(), "WRENCHED hold-explain-repair-table"), 1u);
}

}  // namespace
}  // namespace rigkit::wrench
