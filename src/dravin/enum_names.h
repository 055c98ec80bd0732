// The name table shared by the node enumerations.
//
// Every enumeration that rigkit and dravinctl exchange is an integer with
// one name per value. The same name is its text, JSON and command-line form,
// so one table per type serves all of them. The names are kept as slices of
// one run of text, so a table is two small constant arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace rigkit::dravin {

class EnumNames {
 public:
  // `text` holds every name back to back; `offsets` holds the start of each
  // name and, last, the end of the text (so there is one more offset than
  // names). Name i belongs to value i.
  constexpr EnumNames(std::string_view type_name, std::string_view text, std::span<const std::uint16_t> offsets)
      : type_name_(type_name), text_(text), offsets_(offsets) {}

  std::string_view TypeName() const { return type_name_; }
  std::size_t Size() const { return offsets_.size() - 1; }

  // The name of value v, when v is in the table.
  std::optional<std::string_view> Name(std::int64_t v) const;

  // The name, or "<Type>(<v>)" for a value outside the table.
  std::string String(std::int64_t v) const;

  // Exact lookup (case counts).
  std::optional<std::int64_t> Lookup(std::string_view name) const;

  // Lookup of an already lower-cased text against the lower-cased names.
  std::optional<std::int64_t> LookupFolded(std::string_view lowered) const;

  // Reads a JSON value: it must be a string holding one of the names. An
  // unknown name resets `out` to 0 and fails with "<name> does not belong to
  // <Type> values"; a value of another JSON type fails with "<Type> should be
  // a string, got <raw JSON>" and leaves `out` alone.
  Status FromJSON(const nlohmann::json& j, std::int64_t& out) const;

  // The same for raw JSON text.
  Status UnmarshalJSON(std::string_view raw, std::int64_t& out) const;

  // The JSON string form of v ("\"Leaf\"", or the parenthesised form).
  std::string MarshalJSON(std::int64_t v) const;

  // The "does not belong" error for an unknown name.
  Error NotBelong(std::string_view name) const;

 private:
  std::string_view type_name_;
  std::string_view text_;
  std::span<const std::uint16_t> offsets_;
};

// Lower-cases ASCII letters; the node names are plain ASCII.
std::string AsciiLower(std::string_view s);

// Joins texts with a separator.
std::string JoinNames(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace rigkit::dravin

namespace rigkit::dravin {

// The operations common to the node enumerations, over a class that holds
// its value as `v_` of an unscoped enum `Value` and has a static `Names()`.
template <class Self>
class NamedEnum {
 public:
  // The name; a value outside the table prints as "<Type>(<n>)".
  std::string String() const { return Self::Names().String(raw()); }

  // The name as a JSON string.
  std::string MarshalJSON() const { return Self::Names().MarshalJSON(raw()); }

  // Reads raw JSON text; see EnumNames::FromJSON for the errors.
  Status UnmarshalJSON(std::string_view json) {
    std::int64_t v = raw();
    Status st = Self::Names().UnmarshalJSON(json, v);
    set(v);
    return st;
  }

  // Reads a parsed JSON value.
  Status FromJSON(const nlohmann::json& j) {
    std::int64_t v = raw();
    Status st = Self::Names().FromJSON(j, v);
    set(v);
    return st;
  }

  // Exact lookup of a name (case counts); an unknown name resets the value
  // to zero and fails with the "does not belong" message.
  Status FromName(std::string_view name) {
    if (auto v = Self::Names().Lookup(name)) {
      set(*v);
      return Ok();
    }
    set(0);
    return Fail(Self::Names().NotBelong(name));
  }

 protected:
  // Case-insensitive command-line lookup over every name, the zero value
  // included; fails with "<input> must be a valid <what>: <offered>".
  Status unmarshalFlagAs(std::string_view text, std::string_view what, const std::vector<std::string>& offered) {
    std::string lowered = AsciiLower(text);
    if (auto v = Self::Names().LookupFolded(lowered)) {
      set(*v);
      return Ok();
    }
    return Fail(Errorf("{} must be a valid {}: {}", lowered, what, JoinNames(offered, ", ")));
  }

 private:
  std::int64_t raw() const { return static_cast<std::int64_t>(static_cast<const Self&>(*this).v_); }
  void set(std::int64_t v) { static_cast<Self&>(*this).v_ = static_cast<typename Self::Value>(v); }
};

}  // namespace rigkit::dravin
