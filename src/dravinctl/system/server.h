// Definitions shared with the database server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::dravinctl::system {

inline const Error ErrNoMasterAggregator = Error::Sentinel("No online master aggregator found on this host");

// The pattern that finds the server version in a version text (the server's
// version comment); its first group is three dot-separated numbers,
// optionally followed by a hyphen and a suffix.
inline constexpr std::string_view reDravinVersion = R"(Ver\s(\d+\.\d+\.\d+(-.+)?)\scompatible\swith)";

// The first group of reDravinVersion in `text`, when it matches.
std::optional<std::string> FindDravinVersion(std::string_view text);

}  // namespace rigkit::dravinctl::system
