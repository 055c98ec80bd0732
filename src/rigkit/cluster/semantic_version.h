// Server versions in semantic-version order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rigkit::cluster {

struct SemanticVersion {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::string PreRelease;  // after "-"; a pre-release precedes its release
  std::string Build;       // after "+"; no part of the order

  // "1.2.3", "v1.2.3-rc.1+build", or with minor and patch left out.
  [[nodiscard]] static Result<SemanticVersion> Parse(std::string_view text);
  // Exactly MAJOR.MINOR.PATCH with optional "-pre-release" and "+build"
  // parts: no "v", no part left out, no leading zero in a number.
  [[nodiscard]] static Result<SemanticVersion> ParseStrict(std::string_view text);

  // The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build".
  std::string String() const;

  std::strong_ordering operator<=>(const SemanticVersion& o) const;
  // Equal precedence: build identifiers are not compared.
  bool operator==(const SemanticVersion& o) const { return (*this <=> o) == 0; }
};

// A range of versions: conditions joined by blanks must all hold, "||"
// separates alternatives. A condition is an operator (">=", ">", "<=",
// "<", "=" or none) and a version, or a version with "x" for its minor or
// patch ("6.7.x": any 6.7 version, its pre-releases included). Versions are
// compared by precedence, so a "-0" bound admits the pre-releases of that
// version: ">=7.0.0-0" holds for 7.0.0-rc.1, "<7.0.8-0" does not hold for
// 7.0.8-rc.1.
class VersionConstraint {
 public:
  [[nodiscard]] static Result<VersionConstraint> Parse(std::string_view text);
  bool Check(const SemanticVersion& v) const;

 private:
  struct Bound {
    std::string op;
    SemanticVersion version;
  };
  std::vector<std::vector<Bound>> alternatives_;
};

}  // namespace rigkit::cluster
