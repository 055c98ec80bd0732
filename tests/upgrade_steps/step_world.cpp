/*
 * Prepares a simulated cluster and its operator for running an upgrade step, then reads back what
 * the step did. Tests change the world through Edit and Add, run the step through Execute, and
 * query the recorded calls, statements and output. E() supplies the environment that the steps,
 * the operator and the failure points share, filling in its state on first use.
 */
#include "upgrade_steps/step_world.h"

#include "rigkit/cluster/snapshot.h"
#include "rigkit/wrench/wrench.h"
#include "support/mem_state.h"

namespace rigkit::upgrade_steps::testing {

using queries::testing::Bg;
namespace sim = rigkit::testing::sim;

// Takes the operator's raw pointer back out of the failure points before the fixture, which owns
// the operators, is destroyed.
void StepWorldTest::TearDown() { wrench::Init(nullptr, {}); }

config::Env& StepWorldTest::E() {
  config::Env& env = Env();
  // hosts_ is read only while no state exists, so a host put there later is not registered, and
  // changes made to the state last between calls.
  if (!env.State) {
    system::HostList hosts;
    for (const std::string& h : hosts_) {
      hosts.push_back(system::NewLocalHost(h, rigkit::testing::DravinctlSimPath(), ConfigPath(h), "", ""));
    }
    env.State = std::make_shared<rigkit::testing::MemState>(hosts);
  }
  return env;
}

Status StepWorldTest::Execute(Step& step, WarningTracker& warnings) {
  if (auto st = step.Init(Bg(), E()); !st) return st;
  return step.Execute(Bg(), E(), warnings);
}

Status StepWorldTest::Execute(Step& step) {
  WarningTracker w;
  return Execute(step, w);
}

void StepWorldTest::Edit(const std::function<void(sim::World&)>& fn) {
  // The assertion returns from Edit alone, so the test goes on after a failed update.
  ASSERT_TRUE(World().Update([&](sim::World& w) -> Status {
    fn(w);
    return Ok();
  }));
}

std::string StepWorldTest::Add(const std::string& host, const std::string& role, int64_t port, int64_t group) {
  auto id = World().AddNode(host, {.role = role, .port = port, .availabilityGroup = group});
  EXPECT_TRUE(id.has_value()) << id.error().What();
  return id.value_or("");
}

void StepWorldTest::SetVariable(const std::string& name, const std::string& value) {
  Edit([&](sim::World& w) { w.cluster.variables[name] = value; });
}

void StepWorldTest::ExpectError(const Status& st, const std::string& want) {
  ASSERT_FALSE(st) << "passed; wanted: " << want;
  EXPECT_EQ(st.error().What(), want);
}

std::shared_ptr<io::Manager> StepWorldTest::Operator(io::output::Format format, bool interactive,
                                                     const std::string& answers) {
  out_->Clear();
  auto io = io::NewManager(std::make_shared<io::StringReader>(answers), out_, std::make_shared<io::BufferWriter>());
  io->SetFormat(format);
  io->SetInteractive(interactive);
  io->SetCommitChanges(true);
  E().Io = io;
  operators_.push_back(io);
  return io;
}

// The failure points get the operator current at this moment; a later Operator() call does not
// redirect them.
void StepWorldTest::Wrench(const std::vector<std::string>& names) { wrench::Init(E().Io.get(), names); }

std::vector<std::string> StepWorldTest::CallsOf(const std::string& subcommand) {
  std::vector<std::string> out;
  auto calls = World().Calls();
  EXPECT_TRUE(calls.has_value());
  for (const auto& c : calls.value_or(std::vector<rigkit::testing::SimCall>{})) {
    if (c.subcommand == subcommand) out.push_back(rigkit::testing::SubcommandLine(c));
  }
  return out;
}

std::vector<std::string> StepWorldTest::StatementsStarting(const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& s : Statements()) {
    if (s.starts_with(prefix)) out.push_back(s);
  }
  return out;
}

size_t StepWorldTest::Occurrences(const std::string& text) const {
  const std::string out = Out();
  size_t n = 0;
  // Moving on by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

}  // namespace rigkit::upgrade_steps::testing
