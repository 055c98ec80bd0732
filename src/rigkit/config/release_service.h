// Where the release service is: one setting for every program that asks it,
// the package downloads of the deploy program and the version check of the
// report program alike.
#pragma once

#include <string>
#include <string_view>

namespace rigkit::config {

inline constexpr std::string_view kDefaultReleaseServiceURL = "https://release.dravin.example/v1";

// The base URL of the release service: the built-in one, or the value of
// DRAVIN_RELEASE_URL when that is set and not empty (how tests point the
// programs at a stand-in).
std::string ReleaseServiceURL();

}  // namespace rigkit::config
