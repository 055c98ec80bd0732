/*
 * Searches a run's captured output and its recently changed files for the exact bytes of each
 * secret. FindSecretsInClear gathers the texts and Scan appends every match to one shared list.
 */
#include "support/secret_scan.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

namespace rigkit::testing {
namespace {

namespace fs = std::filesystem;

void Scan(const std::vector<std::string>& secrets, const std::string& text, const std::string& where,
          std::vector<std::string>& hits) {
  for (size_t k = 0; k < secrets.size(); ++k) {
    if (secrets[k].empty()) continue;
    // Moving on by one byte also finds overlapping matches: "aa" in "aaa" is reported at 0 and 1.
    for (size_t at = text.find(secrets[k]); at != std::string::npos; at = text.find(secrets[k], at + 1)) {
      // The secret is named by its position in the list, counted from 1, so the message does not
      // print it into the test log.
      hits.push_back(fmt::format("secret {} in {} at byte {}", k + 1, where, at));
    }
  }
}

}  // namespace

std::vector<std::string> FindSecretsInClear(const std::vector<std::string>& secrets, const ProcessResult& run,
                                            const std::vector<std::string>& dirs, fs::file_time_type since) {
  std::vector<std::string> hits;
  Scan(secrets, run.out, "standard output", hits);
  Scan(secrets, run.err, "standard error", hits);
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec) || it->last_write_time(fec) < since || fec) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      Scan(secrets, ss.str(), it->path().string(), hits);
    }
  }
  return hits;
}

}  // namespace rigkit::testing
