// Runs a built program of the suite with its own HOME and XDG directories.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace rigkit::e2e {

using ProgramResult = testing::ProcessResult;

// A scratch home with XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR
// below it; removed on destruction.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  const std::string& Root() const { return root_; }
  std::string ConfigDir() const { return root_ + "/config/dravin-rigkit"; }
  std::string DataDir() const { return root_ + "/data/dravin-rigkit"; }
  std::string RuntimeDir() const { return root_ + "/run"; }
  // Writes a file below the root; returns its path.
  std::string Write(const std::string& rel, const std::string& text) const;

  // Extra variables (or "" to unset one) for the programs run.
  std::map<std::string, std::string> env;

  ProgramResult Run(const std::string& program, const std::vector<std::string>& args) const;
  // Runs the program at the most verbose level (-vvv) and fails the test
  // for each of `secrets` that stands in clear in its standard output or
  // error or in a file it wrote below Root() or `dirs`
  // (support/secret_scan.h). Every test that hands a program a secret runs
  // it through here.
  ProgramResult RunWithSecrets(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& secrets, const std::vector<std::string>& dirs = {},
                               const std::string& input = "") const;

 private:
  std::string root_;
};

std::string ProgramPath(const std::string& program);

}  // namespace rigkit::e2e
