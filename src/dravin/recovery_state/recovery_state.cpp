/*
 * Supplies the RecoveryState names; name i is the text between offsets i and i + 1, so Recovering,
 * value 2, covers 13 to 22.
 */
#include "dravin/recovery_state/recovery_state.h"

#include <array>

namespace rigkit::dravin::recovery_state {

namespace {
constexpr std::string_view kText = "UnknownOnlineRecoveringRecoveryFailed";
constexpr std::array<std::uint16_t, 5> kOffsets = {0, 7, 13, 23, 37};
constexpr EnumNames kNames("RecoveryState", kText, kOffsets);
}  // namespace

const EnumNames& RecoveryState::Names() { return kNames; }

}  // namespace rigkit::dravin::recovery_state
