/*
 * Matches the whole text, so `cpu1`, `Cpu` and the one-letter `c` fail.
 */
#include "report/schema/identifier.h"

#include <re2/re2.h>

namespace rigkit::report::schema {

bool IsIdentifier(std::string_view text) {
  static const re2::RE2 pattern("^[a-z][a-zA-Z]+$");
  return re2::RE2::FullMatch(text, pattern);
}

}  // namespace rigkit::report::schema
