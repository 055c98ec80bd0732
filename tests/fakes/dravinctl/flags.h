// The flags of one simulated subcommand, parsed the way a strict command
// line parser would: unknown flags, missing values and stray words fail.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace rigkit::testing::sim {

struct FlagSpec {
  std::string name;  // without the leading "--"
  bool takesValue = false;
  // The flag exists only for API versions in [minApi, maxApi]; outside
  // them it is as unknown as a misspelt one.
  int64_t minApi = 0;
  int64_t maxApi = std::numeric_limits<int64_t>::max();
};

class Flags {
 public:
  bool Has(const std::string& name) const { return values_.contains(name); }
  // The flag's value, empty when absent.
  std::string Get(const std::string& name) const;
  // The value as a whole number; `fallback` when absent.
  Result<int64_t> Int(const std::string& name, int64_t fallback) const;
  // A comma-separated list; empty when absent.
  std::vector<std::string> List(const std::string& name) const;

  std::map<std::string, std::string> values_;
};

Result<Flags> ParseFlags(const std::vector<std::string>& args, const std::vector<FlagSpec>& specs,
                         int64_t apiVersion);

// A Go-style duration such as 1m30s, 500ms or 2h0m0s.
bool IsDuration(const std::string& text);

}  // namespace rigkit::testing::sim
