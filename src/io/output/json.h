// The shared JSON rendering of printable records.
//
// Include only from .cpp files: it pulls in nlohmann/json.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace rigkit::io::output {

// Two-space indented JSON, one member or element per line, keys in insertion
// order, "<", ">" and "&" written as \u003c, \u003e and \u0026, and exactly
// one closing line feed. Invalid UTF-8 in strings becomes U+FFFD.
[[nodiscard]] Result<std::string> MarshalJSON(const nlohmann::ordered_json& value);

// Converts `value` through its to_json first; conversion failures are
// returned as errors.
template <class T>
[[nodiscard]] Result<std::string> MarshalJSON(const T& value) {
  try {
    nlohmann::ordered_json j = value;
    return MarshalJSON(j);
  } catch (const nlohmann::json::exception& e) {
    return Fail(rigkit::Error(e.what()));
  }
}

}  // namespace rigkit::io::output
