// Runs a program as a child of the test with an adjusted environment, a given
// standard input and both output streams collected, for end-to-end tests of
// the built programs.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace rigkit::testing {

struct ProcessResult {
  // The exit status; 128 plus the signal number when a signal ended the
  // program; -1 when it could not be run at all (`err` says why).
  int code = -1;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Changes to the test's own environment: a value replaces the variable,
  // an empty value removes it.
  std::map<std::string, std::string> env;
  // Everything the program reads on standard input; it then reads end of
  // input.
  std::string input;
  // The program's working directory; empty: the test's own.
  std::string dir;
};

// The test's own environment without its proxy variables (HTTP_PROXY,
// HTTPS_PROXY, ALL_PROXY, NO_PROXY, in both letter cases), with `changes`
// applied as ProcessOptions.env says, as "NAME=value" strings for execve.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& changes);

// Runs `path` with `args` (argv[0] is the path) to its end.
ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

}  // namespace rigkit::testing
