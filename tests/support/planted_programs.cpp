/*
 * Plants scripts that append to one shared log, then moves the process in among them under a
 * chosen PATH. The destructor puts PATH and the working directory back, and Ran reads the log.
 */
#include "support/planted_programs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace rigkit::testing {

// The marker path stands in single quotes, so it must not contain one itself.
std::string PlantedPrograms::Script(const std::string& marker) {
  return "#!/bin/sh\necho \"planted $0 ran\" >> '" + marker + "'\nexit 0\n";
}

PlantedPrograms::PlantedPrograms(const std::vector<std::string>& names, const std::string& path) {
  for (const auto& n : names) {
    scratch_.Script(n, Script(scratch_.Path("ran")));
    scratch_.Script("bin/" + n, Script(scratch_.Path("ran")));
  }
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) cwd_ = buf;
  // An unset PATH leaves path_ without a value, which tells the destructor to unset it again.
  if (const char* p = std::getenv("PATH")) path_ = p;
  if (::chdir(scratch_.Dir().c_str()) != 0) ADD_FAILURE() << "cannot enter " << scratch_.Dir();
  ::setenv("PATH", path.c_str(), 1);
}

PlantedPrograms::~PlantedPrograms() {
  if (path_) {
    ::setenv("PATH", path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << cwd_;
}

std::string PlantedPrograms::Ran() const {
  std::ifstream in(scratch_.Path("ran"));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace rigkit::testing
