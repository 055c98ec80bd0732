// A home for the built dravin-report: HOME and XDG directories of its own
// below a scratch directory (removed afterwards), the configuration that
// lets it run as root, and helpers to read the archives it writes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "util/error.h"

namespace rigkit::e2e::report {

std::string ReportPath();

class ReportHome {
 public:
  // `rootAllowed`: the configuration says user = "root".
  explicit ReportHome(bool rootAllowed = true);
  ~ReportHome();
  ReportHome(const ReportHome&) = delete;
  ReportHome& operator=(const ReportHome&) = delete;

  const std::string& Root() const { return root_; }
  // A directory for the test's own files (reports, inputs).
  std::string Work() const { return root_ + "/work"; }
  std::map<std::string, std::string> env;

  // Runs dravin-report with the home's environment in Work().
  testing::ProcessResult Run(const std::vector<std::string>& args) const;

 private:
  std::string root_;
};

// The entry names of a tar.gz archive (through the system's tar).
std::vector<std::string> ArchiveEntries(const std::string& archive);
// One entry's bytes.
std::string ArchiveEntry(const std::string& archive, const std::string& entry);
// The archive's index.json, below its top directory.
nlohmann::json ArchiveIndex(const std::string& archive);

}  // namespace rigkit::e2e::report
