// The command lines of the processes running on this machine, for tests
// that look for what a run left behind.
#pragma once

#include <string>
#include <vector>

namespace rigkit::testing {

struct ProcessLine {
  std::string pid;
  std::string cmdline;  // its words joined by blanks
};

// Every process whose command line could be read. A process may end
// between the listing and the read of its command line (the read then
// fails with ESRCH); it is left out, as one that ended before.
std::vector<ProcessLine> ProcessLines();

}  // namespace rigkit::testing
