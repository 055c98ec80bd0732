// Reading the JSON answers of dravinctl into records: a missing key leaves
// the field alone, an unknown key is ignored, a value of the wrong JSON type
// fails naming the key. Internal to the records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace rigkit::dravinctl::outputv1::jsonread {

using nlohmann::json;

// Parses one JSON value (the whole input); failures carry the parser's text.
Result<json> Parse(std::string_view data);

// Fails unless `j` is an object or null; `what` names the record.
Status ExpectObject(const json& j, std::string_view what);

// The member `key` of an object, or nullptr when it is absent or null.
const json* Member(const json& obj, std::string_view key);

Status String(const json& obj, std::string_view key, std::string& out);
Status Int(const json& obj, std::string_view key, std::int64_t& out);
Status Uint(const json& obj, std::string_view key, std::uint64_t& out);
Status Bool(const json& obj, std::string_view key, bool& out);
Status OptBool(const json& obj, std::string_view key, std::optional<bool>& out);
Status OptString(const json& obj, std::string_view key, std::optional<std::string>& out);
Status Strings(const json& obj, std::string_view key, std::vector<std::string>& out);

// A map from text to text; JSON null values read as empty text. An absent
// key or null leaves `out` absent.
Status OptStringMap(const json& obj, std::string_view key, std::optional<std::map<std::string, std::string>>& out);
Status StringMap(const json& value, std::string_view key, std::map<std::string, std::string>& out);

// Reads an enum field through its FromJSON (a NamedEnum).
template <class E>
Status Enum(const json& obj, std::string_view key, E& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  return out.FromJSON(*v);
}

// Decodes a whole answer into a record with FromJSON(const json&, T&).
template <class T, class F>
Status Decode(std::string_view data, T& out, F from_json) {
  auto j = Parse(data);
  if (!j) return Fail(j.error());
  return from_json(*j, out);
}

}  // namespace rigkit::dravinctl::outputv1::jsonread
