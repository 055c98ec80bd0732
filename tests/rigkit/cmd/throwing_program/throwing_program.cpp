// A program of the suite's frame whose commands throw, for the tests of what
// the frame does with an exception that escapes a command:
//
//   throwing-program run-throws   the run itself throws
//   throwing-program unit-throws  one of three units on the parallel
//                                 executor throws; the others report, and
//                                 the run prints how many did
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "rigkit/cmd/program.h"
#include "rigkit/config/env.h"
#include "util/channel.h"
#include "util/parallel.h"

namespace rigkit::cmd::throwing {
namespace {

std::unique_ptr<Command> runThrows() {
  auto c = std::make_unique<Command>("run-throws", "A run that throws");
  c->Run = []() -> Status { throw std::runtime_error("the run threw"); };
  return c;
}

std::unique_ptr<Command> unitThrows(const std::shared_ptr<config::Env>& env) {
  auto c = std::make_unique<Command>("unit-throws", "A work unit that throws");
  c->Run = [env]() -> Status {
    util::Channel<int> reports;
    std::vector<util::ParallelWorkUnit> units;
    for (int i = 0; i < 3; ++i) {
      units.push_back([reports, i](const Context&) {
        if (i == 1) throw std::out_of_range("unit 1 threw");
        reports.Send(i);
      });
    }
    auto done = util::ParallelExecuteWithCancel(env->BackgroundCtx, 2, std::move(units));
    int reported = 0;
    while (reports.Receive(done.Token())) ++reported;
    std::cout << reported << " units reported" << std::endl;
    return Ok();
  };
  return c;
}

}  // namespace
}  // namespace rigkit::cmd::throwing

int main(int argc, char** argv) {
  using namespace rigkit;
  return cmd::RunProgram(cmd::MakeRootCmd({.Name = "throwing-program", .ShortHelp = "Commands that throw"}),
                         "0.0.0-test", "0000000", argc, argv,
                         [](cmd::Command& root, const std::shared_ptr<config::Env>& env) {
                           root.Add(cmd::throwing::runThrows());
                           root.Add(cmd::throwing::unitThrows(env));
                         });
}
