/*
 * Creates a uniquely named directory for a test, lets Script fill it, and deletes the tree on
 * destruction unless the test has failed.
 */
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace rigkit::testing {

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/rigkit-scratch-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "scratch directory kept: %s\n", dir_.c_str());
    return;
  }
  // With an error code remove_all reports failure without throwing from the destructor, and a
  // failed cleanup does not fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ScratchDir::Script(const std::string& rel, const std::string& text, int mode) const {
  std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
  std::ofstream(Path(rel)) << text;
  ::chmod(Path(rel).c_str(), static_cast<mode_t>(mode));
}

}  // namespace rigkit::testing
