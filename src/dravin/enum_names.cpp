/*
 * Translates between enumeration values and their names over one packed table. Name checks the
 * range and cuts the slice, and the text form and both lookups go through it. Raw JSON is parsed
 * first and then takes the same path as an already parsed value, ending in the exact lookup.
 */
#include "dravin/enum_names.h"

#include <nlohmann/json.hpp>

namespace rigkit::dravin {

std::optional<std::string_view> EnumNames::Name(std::int64_t v) const {
  if (v < 0 || static_cast<std::uint64_t>(v) >= Size()) return std::nullopt;
  auto i = static_cast<std::size_t>(v);
  // Offsets 0, 4, 10 give value 1 the six characters from 4. The closing offset keeps i + 1 in
  // range for the last name.
  return text_.substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
}

std::string EnumNames::String(std::int64_t v) const {
  if (auto n = Name(v)) return std::string(*n);
  return fmt::format("{}({})", type_name_, v);
}

std::optional<std::int64_t> EnumNames::Lookup(std::string_view name) const {
  for (std::size_t i = 0; i < Size(); ++i) {
    // The index stays below Size(), so Name has a value here; of duplicate names the lowest value
    // wins.
    if (*Name(static_cast<std::int64_t>(i)) == name) return static_cast<std::int64_t>(i);
  }
  return std::nullopt;
}

// The caller must lower-case the input: "Leaf" would match nothing, as the table side is lowered.
std::optional<std::int64_t> EnumNames::LookupFolded(std::string_view lowered) const {
  for (std::size_t i = 0; i < Size(); ++i) {
    if (AsciiLower(*Name(static_cast<std::int64_t>(i))) == lowered) return static_cast<std::int64_t>(i);
  }
  return std::nullopt;
}

Error EnumNames::NotBelong(std::string_view name) const {
  return Errorf("{} does not belong to {} values", name, type_name_);
}

Status EnumNames::FromJSON(const nlohmann::json& j, std::int64_t& out) const {
  if (!j.is_string()) return Fail(Errorf("{} should be a string, got {}", type_name_, j.dump()));
  const auto& s = j.get_ref<const std::string&>();
  if (auto v = Lookup(s)) {
    out = *v;
    return Ok();
  }
  // NamedEnum stores `out` back even on failure, so this zero reaches the enumeration.
  out = 0;
  return Fail(NotBelong(s));
}

Status EnumNames::UnmarshalJSON(std::string_view raw, std::int64_t& out) const {
  // The final false turns parse exceptions off; malformed text comes back as a discarded value
  // instead.
  nlohmann::json j = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
  if (j.is_discarded()) return Fail(Errorf("{} should be a string, got {}", type_name_, raw));
  return FromJSON(j, out);
}

std::string EnumNames::MarshalJSON(std::int64_t v) const { return nlohmann::json(String(v)).dump(); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string JoinNames(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace rigkit::dravin
