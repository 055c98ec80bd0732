/*
 * Checks that the number of cores is taken from `nproc --all`, and from the processor lines of
 * /proc/cpuinfo when nproc fails or prints no number. A FakeCommander plays the host, with one
 * scripted reply for each of the two commands.
 */
#include "util/cpu/cpu.h"

#include <gtest/gtest.h>

#include "support/fake_commander.h"

namespace rigkit::util::cpu {
namespace {

using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

TEST(CountCoresTest, Methods) {
  struct Case {
    const char* name;
    FakeReply nproc;
    FakeReply cat;
    // The 0 in the last row is a success: a cpuinfo without processor lines counts as no cores,
    // not as an error.
    int want;
  } cases[] = {
      {"nproc", {.out = "8\n"}, {}, 8},
      {"nproc over a terminal", {.out = "8\r\n"}, {}, 8},
      {"no nproc", {.code = 127}, {.out = "processor\t: 0\r\nmodel\t: x\nprocessor\t: 1\n"}, 2},
      {"nproc prints no number", {.out = "lots\n"}, {.out = "model\n"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommander fake([&](const FakeCall& call) { return call.program == "nproc" ? c.nproc : c.cat; });
    auto n = CountCores(Context::Background(), fake.Runner());
    ASSERT_TRUE(n) << n.error().What();
    EXPECT_EQ(*n, c.want);
  }
}

TEST(CountCoresTest, BothFail) {
  // The fake writes the program's name to its error output, and the error is expected to mention
  // the second command, the last one tried.
  FakeCommander fake([](const FakeCall& call) { return FakeReply{.err = call.program, .code = 1}; });
  auto n = CountCores(Context::Background(), fake.Runner());
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().What().find("cat"), std::string::npos) << n.error().What();
  EXPECT_EQ(fake.CallLines(), (std::vector<std::string>{"nproc --all", "cat /proc/cpuinfo"}));
}

}  // namespace
}  // namespace rigkit::util::cpu
