/*
 * Keeps the role names in one text and parses flags against a list that leaves out Unspecified.
 */
#include "dravin/role/role.h"

#include <array>

namespace rigkit::dravin::role {

namespace {
constexpr std::string_view kText = "UnspecifiedMasterAggregatorLeafUnknown";
// Leaf, value 3, is the text from 27 up to 31.
constexpr std::array<std::uint16_t, 6> kOffsets = {0, 11, 17, 27, 31, 38};
constexpr EnumNames kNames("Role", kText, kOffsets);
}  // namespace

const EnumNames& Role::Names() { return kNames; }

std::vector<std::string> Role::FlagValues() const { return {"master", "aggregator", "leaf", "unknown"}; }

Status Role::UnmarshalFlag(std::string_view text) { return unmarshalFlagAs(text, "role", FlagValues()); }

}  // namespace rigkit::dravin::role
