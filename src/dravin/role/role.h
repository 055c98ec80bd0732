// The role of a node in the cluster.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravin/enum_names.h"

namespace rigkit::dravin::role {

// Used as `Role r = Role::Leaf; switch (r) { case Role::Leaf: ... }`.
class Role : public NamedEnum<Role> {
 public:
  enum Value : std::int64_t { Unspecified = 0, Master = 1, Aggregator = 2, Leaf = 3, Unknown = 4 };

  constexpr Role() = default;
  constexpr Role(Value v) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return v_; }

  static const EnumNames& Names();

  // The values offered on the command line: master, aggregator, leaf, unknown.
  std::vector<std::string> FlagValues() const;

  // Reads a command-line value, case-insensitively.
  Status UnmarshalFlag(std::string_view text);

  // The YAML form is the name as a plain string.
  std::string MarshalYAML() const { return String(); }

  // Where node lists put a node of this role: masters first, then
  // aggregators, leaves and nodes of unknown role.
  constexpr int ListPosition() const {
    switch (v_) {
      case Master: return 0;
      case Aggregator: return 1;
      case Leaf: return 2;
      case Unknown: return 3;
      default: return 0;
    }
  }

 private:
  friend class NamedEnum<Role>;
  Value v_ = Unspecified;
};

}  // namespace rigkit::dravin::role
