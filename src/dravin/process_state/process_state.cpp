/*
 * Keeps the state names in one text and reads flags against a list without Unspecified.
 */
#include "dravin/process_state/process_state.h"

#include <array>

namespace rigkit::dravin::process_state {

namespace {
constexpr std::string_view kText = "UnspecifiedRunningStoppedUnknown";
// Name i runs from offset i up to offset i + 1: Stopped, value 2, covers 18 to 24.
constexpr std::array<std::uint16_t, 5> kOffsets = {0, 11, 18, 25, 32};
constexpr EnumNames kNames("ProcessState", kText, kOffsets);
}  // namespace

const EnumNames& ProcessState::Names() { return kNames; }

std::vector<std::string> ProcessState::FlagValues() const { return {"running", "stopped", "unknown"}; }

Status ProcessState::UnmarshalFlag(std::string_view text) { return unmarshalFlagAs(text, "process state", FlagValues()); }

}  // namespace rigkit::dravin::process_state
