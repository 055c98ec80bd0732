/*
 * Reads typed fields out of parsed JSON and reports failures as errors, with the parser's
 * exceptions caught in Parse. The readers that take an object and a key start from Member, which
 * treats a missing key and a null alike; they then return Ok with the output untouched. A type
 * mismatch also leaves the output as it was, because assignment comes after the checks.
 */
#include "dravinctl/outputv1/json_read.h"

namespace rigkit::dravinctl::outputv1::jsonread {

namespace {
Error typeError(std::string_view key, std::string_view want, const json& got) {
  return Errorf("json: cannot read {} value into field \"{}\" of type {}", got.type_name(), key, want);
}
}  // namespace

Result<json> Parse(std::string_view data) {
  try {
    return json::parse(data.begin(), data.end());
  } catch (const json::exception& e) {
    return Fail(Error(e.what()));
  }
}

Status ExpectObject(const json& j, std::string_view what) {
  // Null is let through because Member finds nothing in it, so a null record reads like an empty
  // object.
  if (j.is_object() || j.is_null()) return Ok();
  return Fail(Errorf("json: cannot read {} value into {}", j.type_name(), what));
}

const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into obj, so it is valid only while that value lives unchanged.
  return &*it;
}

Status String(const json& obj, std::string_view key, std::string& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(typeError(key, "string", *v));
  out = v->get<std::string>();
  return Ok();
}

Status Int(const json& obj, std::string_view key, std::int64_t& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  // The parser stores non-negative integers as unsigned and negative ones as signed, so both kinds
  // are handled. Values above INT64_MAX, such as 9223372036854775808, are refused because int64
  // cannot hold them.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return Fail(typeError(key, "int64", *v));
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return Ok();
  }
  // Fractions are refused, and so is 7.0, which the parser stores as a float.
  if (!v->is_number_integer()) return Fail(typeError(key, "int64", *v));
  out = v->get<std::int64_t>();
  return Ok();
}

Status Uint(const json& obj, std::string_view key, std::uint64_t& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  // Parsed negative numbers are stored as signed, so -1 is refused here and never wraps to a huge
  // value.
  if (!v->is_number_unsigned()) return Fail(typeError(key, "uint64", *v));
  out = v->get<std::uint64_t>();
  return Ok();
}

Status Bool(const json& obj, std::string_view key, bool& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return Fail(typeError(key, "bool", *v));
  out = v->get<bool>();
  return Ok();
}

Status OptBool(const json& obj, std::string_view key, std::optional<bool>& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return Fail(typeError(key, "bool", *v));
  out = v->get<bool>();
  return Ok();
}

Status OptString(const json& obj, std::string_view key, std::optional<std::string>& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(typeError(key, "string", *v));
  out = v->get<std::string>();
  return Ok();
}

Status Strings(const json& obj, std::string_view key, std::vector<std::string>& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_array()) return Fail(typeError(key, "list of strings", *v));
  // Collected aside so that a bad element late in the list leaves out unchanged.
  std::vector<std::string> got;
  for (const auto& e : *v) {
    if (e.is_null()) {
      // A null element becomes empty text, which keeps the later positions in step.
      got.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(typeError(key, "string", e));
    got.push_back(e.get<std::string>());
  }
  out = std::move(got);
  return Ok();
}

Status StringMap(const json& value, std::string_view key, std::map<std::string, std::string>& out) {
  // Takes the map value itself, not its parent, so a null is an error here; OptStringMap filters
  // null out through Member first.
  if (!value.is_object()) return Fail(typeError(key, "map of strings", value));
  std::map<std::string, std::string> got;
  for (const auto& [k, e] : value.items()) {
    if (e.is_null()) {
      got[k] = "";
      continue;
    }
    if (!e.is_string()) return Fail(typeError(key, "string", e));
    got[k] = e.get<std::string>();
  }
  out = std::move(got);
  return Ok();
}

Status OptStringMap(const json& obj, std::string_view key, std::optional<std::map<std::string, std::string>>& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  std::map<std::string, std::string> m;
  if (Status st = StringMap(*v, key, m); !st) return st;
  out = std::move(m);
  return Ok();
}

}  // namespace rigkit::dravinctl::outputv1::jsonread
