// dpkg's current package status, as dpkg-query abbreviates it.
#pragma once

#include <string_view>

#include "util/error.h"

namespace rigkit::system::pkg::dpkg {

// One letter of "ncHUFWti": not-installed, config-files, half-installed,
// unpacked, half-configured, triggers-awaiting, triggers-pending, installed.
using Status = char;

inline constexpr Status kInstalled = 'i';

// The current status of a ${db:Status-Abbrev} text (wanted action, status,
// error flag).
[[nodiscard]] Result<Status> ParseStatusAbbrev(std::string_view text);

}  // namespace rigkit::system::pkg::dpkg
