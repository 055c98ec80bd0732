// Server versions in semantic-version order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::cluster {

struct SemanticVersion {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::string PreRelease;  // after "-"; a pre-release precedes its release
  std::string Build;       // after "+"; no part of the order

  // "1.2.3", "v1.2.3-rc.1+build", or with minor and patch left out.
  [[nodiscard]] static Result<SemanticVersion> Parse(std::string_view text);

  // The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build".
  std::string String() const;

  std::strong_ordering operator<=>(const SemanticVersion& o) const;
  // Equal precedence: build identifiers are not compared.
  bool operator==(const SemanticVersion& o) const { return (*this <=> o) == 0; }
};

}  // namespace rigkit::cluster
