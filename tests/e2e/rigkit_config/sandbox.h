// Runs the built dravin-rigkit-config with a home and XDG directories of its
// own, so nothing of the machine's own set-up is read or changed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace rigkit::e2e::hostreg {

using Run = testing::ProcessResult;

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Root() const { return root_; }
  std::string StatePath() const { return root_ + "/data/dravin-rigkit/rigkit-state.hcl"; }
  std::string Write(const std::string& rel, const std::string& text) const;
  std::string Read(const std::string& path) const;

  // Extra variables for the program ("" unsets one).
  std::map<std::string, std::string> env;

  // Runs the program with `input` on its standard input.
  Run Program(const std::vector<std::string>& args, const std::string& input = "") const;
  // Starts several runs at the same moment and waits for all.
  std::vector<Run> Together(const std::vector<std::vector<std::string>>& argsList) const;

 private:
  std::string root_;
};

}  // namespace rigkit::e2e::hostreg
