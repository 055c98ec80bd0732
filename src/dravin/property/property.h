// The node properties that describe-node can show one by one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dravin/enum_names.h"

namespace rigkit::dravin::property {

class Property : public NamedEnum<Property> {
 public:
  enum Value : std::int64_t {
    Unspecified = 0,
    DravinID = 1,
    Role = 2,
    ProcessState = 3,
    Version = 4,
    Dravind = 5,
    DravinConfig = 6,
    Port = 7,
    BindAddress = 8,
    Datadir = 9,
    Tracelogsdir = 10,
    Plancachedir = 11,
    Auditlogsdir = 12,
    IsConnectable = 13,
    Pid = 14,
    DPid = 15,
    AutoRestartEnabled = 16,
    RecoveryState = 17,
    AvailabilityGroup = 18,
    Host = 19,
    NodeID = 20,
    Config = 21,
    Variables = 22,
  };

  constexpr Property() = default;
  constexpr Property(Value v) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return v_; }

  static const EnumNames& Names();

 private:
  friend class NamedEnum<Property>;
  Value v_ = Unspecified;
};

// Every property name, the zero value's included, to its value.
const std::map<std::string, Property, std::less<>>& PropertyNameToValueMap();

// The value of a --property option: a property and, for Config and
// Variables, the one key of that map to show (empty: the whole map).
struct PropertyWrapper {
  Property Name;
  std::string NestedName;

  // The offered values: the property names from DravinID to NodeID, then
  // "Config[.${CONFIG_NAME}]" and "Variables[.${VARIABLE_NAME}]".
  std::vector<std::string> FlagValues() const;

  // Reads a command-line value case-insensitively; "config.Key" selects one
  // key, which arrives lower-cased.
  Status UnmarshalFlag(std::string_view text);

  // The property's name, then "." and the nested name when there is one.
  std::string String() const;

  bool operator==(const PropertyWrapper&) const = default;
};

}  // namespace rigkit::dravin::property
