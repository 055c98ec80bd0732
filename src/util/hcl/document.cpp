/*
 * Builds values, answers lookups over entries and compares documents. A number lives only as
 * literal text: the builders format into it, and the To... accessors parse it again on each call.
 * Lookups scan in source order and return pointers into the vectors they searched, so changing
 * those vectors can leave the pointers dangling. Comparison descends through lists, objects and
 * blocks and leaves positions out.
 */
#include "util/hcl/document.h"

#include <charconv>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "util/float_chars.h"
#include "util/hcl/lexical.h"

namespace rigkit::util::hcl {

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::kString;
  v.text = std::move(s);
  return v;
}

Value Value::Int(int64_t n) {
  Value v;
  v.kind = Kind::kNumber;
  v.text = fmt::format_int(n).str();
  return v;
}

Value Value::Uint(uint64_t n) {
  Value v;
  v.kind = Kind::kNumber;
  v.text = fmt::format_int(n).str();
  return v;
}

Value Value::Float(double d) {
  Value v;
  v.kind = Kind::kNumber;
  // The shortest text that parses back to the same double; infinity and NaN become words that the
  // writer's number check refuses.
  v.text = fmt::format("{}", d);
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind = Kind::kList;
  v.list = std::move(items);
  return v;
}

Value Value::Object(std::vector<ObjectItem> items) {
  Value v;
  v.kind = Kind::kObject;
  v.object = std::move(items);
  return v;
}

std::string_view Value::KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kList: return "list";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

namespace {

// Succeeds only if the number spans the whole text, so "12x" and "" fail. `out` may be written
// even then: "2.5" read as an integer stores 2 before the end check fails.
template <class T>
bool ParseWhole(std::string_view s, T& out) {
  const char* end = s.data() + s.size();
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<T>) {
    r = FloatFromChars(s.data(), end, out);
  } else {
    r = std::from_chars(s.data(), end, out);
  }
  return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

bool Value::ToInt64(int64_t& out) const {
  if (kind != Kind::kNumber) return false;
  // Integers are tried first because a double cannot hold each one above 2^53: 9007199254740993
  // would come back as 9007199254740992.
  if (ParseWhole(text, out)) return true;
  // Literals such as 1e3 or 2.0 still name an integer.
  double d = 0;
  if (!ParseWhole(text, d) || std::trunc(d) != d) return false;
  // 2^63 is exact as a double while the largest int64_t is not, hence the exclusive upper bound.
  // The check must precede the cast, which is undefined for values out of range.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  out = static_cast<int64_t>(d);
  return true;
}

bool Value::ToUint64(uint64_t& out) const {
  if (kind != Kind::kNumber) return false;
  if (ParseWhole(text, out)) return true;
  double d = 0;
  if (!ParseWhole(text, d) || std::trunc(d) != d) return false;
  // "-0" fails the unsigned parse but passes here and gives 0.
  if (d < 0 || d >= 18446744073709551616.0) return false;
  out = static_cast<uint64_t>(d);
  return true;
}

bool Value::ToDouble(double& out) const {
  if (kind != Kind::kNumber) return false;
  return ParseWhole(text, out) && std::isfinite(out);
}

const Value* Value::Field(std::string_view key) const {
  // With duplicate keys the first one wins.
  for (const ObjectItem& item : object) {
    if (item.key == key) return &item.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return a.boolean == b.boolean;
    case Value::Kind::kString: return a.text == b.text;
    case Value::Kind::kNumber: {
      if (a.text == b.text) return true;
      double x = 0, y = 0;
      return a.ToDouble(x) && b.ToDouble(y) && x == y;
    }
    case Value::Kind::kList: return a.list == b.list;
    // Items are compared in order, so the same keys in another order make unequal objects.
    case Value::Kind::kObject: return a.object == b.object;
  }
  return false;
}

const Entry* Body::Attribute(std::string_view name) const {
  for (const Entry& e : entries) {
    if (e.IsAttribute() && e.name == name) return &e;
  }
  return nullptr;
}

std::vector<const Entry*> Body::Blocks(std::string_view type) const {
  std::vector<const Entry*> out;
  for (const Entry& e : entries) {
    if (e.IsBlock() && e.name == type) out.push_back(&e);
  }
  return out;
}

void Body::AddAttribute(std::string name, Value value) {
  Entry& e = entries.emplace_back();
  e.kind = Entry::Kind::kAttribute;
  e.name = std::move(name);
  e.value = std::move(value);
}

Body& Body::AddBlock(std::string type, std::vector<std::string> labels) {
  Entry& e = entries.emplace_back();
  e.kind = Entry::Kind::kBlock;
  e.name = std::move(type);
  e.labels = std::move(labels);
  // The reference points into `entries`: fill the block before adding a sibling, since growth may
  // move it.
  return e.body;
}

bool operator==(const Body& a, const Body& b) { return a.entries == b.entries; }

bool operator==(const Entry& a, const Entry& b) {
  if (a.kind != b.kind || a.name != b.name) return false;
  if (a.IsAttribute()) return a.value == b.value;
  return a.labels == b.labels && a.body == b.body;
}

bool IsIdentifier(std::string_view s) {
  // The empty test guards s[0]. "a-1" passes; "-a" and "1a" do not.
  if (s.empty() || !lexical::IsLetter(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!lexical::IsIdentChar(c)) return false;
  }
  return true;
}

}  // namespace rigkit::util::hcl
