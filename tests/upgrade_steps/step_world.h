// The environment the step tests run steps in: the hosts of a simulated
// cluster registered as local hosts, an operator whose answers and format
// a test chooses, and failure points enabled for one test at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/dravinctl/world.h"
#include "io/manager.h"
#include "rigkit/queries/query_world.h"
#include "upgrade_steps/step.h"

namespace rigkit::upgrade_steps::testing {

class StepWorldTest : public queries::testing::QueryWorldTest {
 protected:
  void TearDown() override;

  // The environment, with every host of the world registered.
  config::Env& E();
  // Init, then Execute with `warnings`.
  Status Execute(Step& step, WarningTracker& warnings);
  Status Execute(Step& step);
  void Edit(const std::function<void(rigkit::testing::sim::World&)>& fn);
  std::string Add(const std::string& host, const std::string& role, int64_t port = 3306, int64_t group = 0);
  void SetVariable(const std::string& name, const std::string& value);
  void ExpectError(const Status& st, const std::string& want);

  // A fresh operator: `answers` typed in when interactive, else every
  // question takes its automatic answer.
  std::shared_ptr<io::Manager> Operator(io::output::Format format, bool interactive = false,
                                        const std::string& answers = "");
  // Enables the failure points until the test ends.
  void Wrench(const std::vector<std::string>& names);

  // The subcommand lines (SubcommandLine) of the calls so far of one
  // subcommand, and the statements sent that start with `prefix`.
  std::vector<std::string> CallsOf(const std::string& subcommand);
  std::vector<std::string> StatementsStarting(const std::string& prefix);
  size_t Occurrences(const std::string& text) const;

 private:
  // Every operator made, kept while failure points may still talk to one.
  std::vector<std::shared_ptr<io::Manager>> operators_;
};

}  // namespace rigkit::upgrade_steps::testing
