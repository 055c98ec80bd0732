/*
 * Checks the kind and range of parsed values and finds the entries that the Decoder templates ask
 * for. A failed conversion returns a Problem with the value's position. The Decoder keeps it as
 * err_, after which further Attr, Block and Blocks calls return at once, and status() hands it out
 * at the end.
 */
#include "util/hcl/mapping.h"

#include <algorithm>

#include "util/hcl/parse.h"

namespace rigkit::util::hcl {

std::optional<Problem> WrongKind(const Value& v, std::string_view want) {
  return Problem{v.pos, fmt::format("expected {}, found {}", want, Value::KindName(v.kind))};
}

std::optional<Problem> Codec<std::string>::Decode(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::kString) return WrongKind(v, "string");
  out = v.text;
  return std::nullopt;
}

std::optional<Problem> Codec<bool>::Decode(const Value& v, bool& out) {
  if (v.kind != Value::Kind::kBool) return WrongKind(v, "bool");
  out = v.boolean;
  return std::nullopt;
}

std::optional<Problem> DecodeSigned(const Value& v, int64_t min, int64_t max, int64_t& out) {
  if (v.kind != Value::Kind::kNumber) return WrongKind(v, "number");
  int64_t n = 0;
  // The limits are those of the field's type, so the cast in Codec cannot truncate: for an int8_t,
  // 300 fits n but exceeds 127 and is refused.
  if (!v.ToInt64(n) || n < min || n > max) {
    return Problem{v.pos, fmt::format("expected a whole number from {} to {}, found {}", min, max, v.text)};
  }
  out = n;
  return std::nullopt;
}

std::optional<Problem> DecodeUnsigned(const Value& v, uint64_t max, uint64_t& out) {
  if (v.kind != Value::Kind::kNumber) return WrongKind(v, "number");
  uint64_t n = 0;
  if (!v.ToUint64(n) || n > max) {
    return Problem{v.pos, fmt::format("expected a whole number from 0 to {}, found {}", max, v.text)};
  }
  out = n;
  return std::nullopt;
}

std::optional<Problem> DecodeDouble(const Value& v, double& out) {
  if (v.kind != Value::Kind::kNumber) return WrongKind(v, "number");
  if (!v.ToDouble(out)) return Problem{v.pos, fmt::format("number {} is out of range", v.text)};
  return std::nullopt;
}

Status Decoder::status() const {
  if (err_) return Fail(*err_);
  return Ok();
}

const Entry* Decoder::FindAttribute(std::string_view key) {
  const std::vector<Entry>& entries = body_.entries;
  auto match = [&](size_t k) { return entries[k].IsAttribute() && entries[k].name == key; };
  // Attribute names are unique in a body, so the first match from any
  // starting point is the one.
  size_t start = std::min(next_, entries.size());
  for (size_t k = start; k < entries.size(); ++k) {
    if (match(k)) return Found(k);
  }
  // Wraps round for keys out of order: with five entries and next_ at 3, the search visits 3, 4,
  // 0, 1, 2.
  for (size_t k = 0; k < start; ++k) {
    if (match(k)) return Found(k);
  }
  // A miss leaves next_ alone, so an absent key does not lose the place for the following one.
  return nullptr;
}

const Entry* Decoder::SingleBlock(std::string_view key) {
  const Entry* found = nullptr;
  for (const Entry& e : body_.entries) {
    if (!e.IsBlock() || e.name != key) continue;
    // The scan goes on after a match because the parser accepts repeated blocks; the error points
    // at the second.
    if (found != nullptr) {
      Report(Problem{e.pos, fmt::format("only one \"{}\" block is allowed", key)});
      return nullptr;
    }
    found = &e;
  }
  return found;
}

void Decoder::Report(const Problem& p, std::string_view key) {
  // Block problems come without a key, as their messages already name the block.
  if (key.empty()) {
    err_ = ErrorAt(p.pos, p.message);
  } else {
    err_ = ErrorAt(p.pos, fmt::format("attribute \"{}\": {}", key, p.message));
  }
}

}  // namespace rigkit::util::hcl
