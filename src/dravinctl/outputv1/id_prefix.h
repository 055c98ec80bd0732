// Shortening of node IDs for tables. Internal to the records.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace rigkit::dravinctl::outputv1 {

// The display form of node IDs that are shown together: when all have one
// length of 10 or more, the shortest prefix of at least 10 characters that
// keeps them apart; otherwise the IDs whole.
std::function<std::string(const std::string&)> dravinIDPrefix(const std::vector<std::string>& ids);

}  // namespace rigkit::dravinctl::outputv1
