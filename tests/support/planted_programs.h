// Programs planted where a search by name must never look: the working
// directory and a relative directory below it. Each records that it ran.
//
//   PlantedPrograms p({"tar", "rigkit-planted"}, ".:/usr/bin:/bin");
//   ... run things by name ...
//   EXPECT_EQ(p.Ran(), "");
//
// While it lives, the process works in the planting directory and has the
// given PATH; both are put back when it goes, whatever the test's outcome.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace rigkit::testing {

class PlantedPrograms {
 public:
  PlantedPrograms(const std::vector<std::string>& names, const std::string& path);
  ~PlantedPrograms();
  PlantedPrograms(const PlantedPrograms&) = delete;
  PlantedPrograms& operator=(const PlantedPrograms&) = delete;

  // The working directory the programs were planted in (and in its "bin").
  const std::string& Dir() const { return scratch_.Dir(); }
  // One line per planted program that ran, naming it; empty when none did.
  std::string Ran() const;
  // The text of a planted program (for planting elsewhere, e.g. on a host).
  static std::string Script(const std::string& marker);

 private:
  ScratchDir scratch_;
  std::string cwd_;
  std::optional<std::string> path_;
};

}  // namespace rigkit::testing
