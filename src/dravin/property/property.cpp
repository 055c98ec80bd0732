/*
 * Holds the property names in one table and derives the rest from it: the name map, the offered
 * flag values, and the parsing and printing of a flag. A new property therefore needs its enum
 * value, its text and its offset in the same position.
 */
#include "dravin/property/property.h"

#include <array>

namespace rigkit::dravin::property {

namespace {
constexpr std::string_view kText =
    "UnspecifiedDravinIDRoleProcessStateVersionDravindDravinConfigPortBindAddressDatadirTracelogsdir"
    "PlancachedirAuditlogsdirIsConnectablePidDPidAutoRestartEnabledRecoveryStateAvailabilityGroupHost"
    "NodeIDConfigVariables";
// One more offset than names: the last, 212, closes Variables, which starts at 203.
constexpr std::array<std::uint16_t, 24> kOffsets = {0,   11,  19,  23,  35,  42,  49,  61,  65,  76,  83,  95,
                                                    107, 119, 132, 135, 139, 157, 170, 187, 191, 197, 203, 212};
constexpr EnumNames kNames("Property", kText, kOffsets);
}  // namespace

const EnumNames& Property::Names() { return kNames; }

const std::map<std::string, Property, std::less<>>& PropertyNameToValueMap() {
  // Built on the first call and never deleted, so the returned reference stays valid even while
  // static objects are being destroyed.
  static const auto* m = [] {
    auto* out = new std::map<std::string, Property, std::less<>>();
    for (std::size_t i = 0; i < kNames.Size(); ++i) {
      auto v = static_cast<std::int64_t>(i);
      out->emplace(std::string(*kNames.Name(v)), Property(static_cast<Property::Value>(v)));
    }
    return out;
  }();
  return *m;
}

std::vector<std::string> PropertyWrapper::FlagValues() const {
  std::vector<std::string> out;
  // Counts through the enum, so the values from DravinID to NodeID must stay consecutive.
  for (std::int64_t v = Property::DravinID; v <= Property::NodeID; ++v) out.emplace_back(*kNames.Name(v));
  out.emplace_back("Config[.${CONFIG_NAME}]");
  out.emplace_back("Variables[.${VARIABLE_NAME}]");
  return out;
}

Status PropertyWrapper::UnmarshalFlag(std::string_view text) {
  const std::string lowered = AsciiLower(text);
  for (std::size_t i = 0; i < kNames.Size(); ++i) {
    const auto v = static_cast<Property::Value>(i);
    const std::string name = AsciiLower(*kNames.Name(v));
    // The dot is part of the match, and only the first one splits: "Variables.a.B" gives Variables
    // with the nested name "a.b".
    if ((v == Property::Config || v == Property::Variables) && lowered.starts_with(name + ".")) {
      Name = v;
      NestedName = lowered.substr(lowered.find('.') + 1);
      return Ok();
    }
    if (lowered == name) {
      Name = v;
      return Ok();
    }
  }
  return Fail(Errorf("{} must be a valid node property: {}", text, JoinNames(FlagValues(), ", ")));
}

std::string PropertyWrapper::String() const {
  if (NestedName.empty()) return Name.String();
  return Name.String() + "." + NestedName;
}

}  // namespace rigkit::dravin::property
