// A fresh directory under /tmp for one test, removed when the test passed
// and kept (its path printed) when it failed.
#pragma once

#include <string>

namespace rigkit::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  // Writes a file (its directories made) with the given mode.
  void Script(const std::string& rel, const std::string& text, int mode = 0755) const;

 private:
  std::string dir_;
};

}  // namespace rigkit::testing
