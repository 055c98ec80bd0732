/*
 * Ties the enum values to their names and to the lower-case words accepted as flags.
 */
#include "dravinctl/dravind_safe/auto_restart/auto_restart.h"

#include <array>

namespace rigkit::dravinctl::dravind_safe::auto_restart {

namespace {
constexpr std::string_view kText = "UnspecifiedEnableDisableStagedEnable";
// Name i spans offset i up to offset i + 1: value 2 takes characters 17 to 23, Disable. A further
// name needs its own end offset.
constexpr std::array<std::uint16_t, 5> kOffsets = {0, 11, 17, 24, 36};
constexpr dravin::EnumNames kNames("AutoRestart", kText, kOffsets);
}  // namespace

const dravin::EnumNames& AutoRestart::Names() { return kNames; }

std::vector<std::string> AutoRestart::FlagValues() const { return {"enable", "disable", "stagedenable"}; }

Status AutoRestart::UnmarshalFlag(std::string_view text) { return unmarshalFlagAs(text, "auto-restart value", FlagValues()); }

}  // namespace rigkit::dravinctl::dravind_safe::auto_restart
