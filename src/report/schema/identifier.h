// The one pattern that every collector and checker identifier, and every
// collector option namespace and name, must match.
#pragma once

#include <string_view>

namespace rigkit::report::schema {

// "^[a-z][a-zA-Z]+$": a lower-case ASCII letter and at least one more ASCII
// letter. The pattern is compiled once, on first use.
bool IsIdentifier(std::string_view text);

}  // namespace rigkit::report::schema
