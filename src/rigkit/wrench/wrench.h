// Named failure points for exercising the recovery and undo paths of
// cluster operations that are hard to undo.
//
// A point does nothing unless its name was enabled at start-up (the hidden
// global flag --wrench). An operation asks Wrenched where the failure is to
// happen and, when it answers true, fails there with ErrSimulatingFailure
// instead of doing the work; or it calls HoldFor where the operator is to
// get time to act.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rigkit::io {
class API;
}

namespace rigkit::wrench {

// The name of a failure point.
using Wrench = std::string_view;

inline const Error ErrSimulatingFailure = Error::Sentinel("Simulating failure");

// The failure points of the suite.
inline constexpr Wrench FailFinalRebalance = "fail-final-rebalance";
inline constexpr Wrench FailWaitForUpgrade = "fail-wait-for-upgrade";
inline constexpr Wrench FailUpgradeVariables = "fail-upgrade-variables";
inline constexpr Wrench FailAttach1 = "fail-attach-1";
inline constexpr Wrench FailAttach2 = "fail-attach-2";
inline constexpr Wrench FailDetach1 = "fail-detach-1";
inline constexpr Wrench FailDetach2 = "fail-detach-2";
inline constexpr Wrench FailStopLeaf = "fail-stop-leaf";
inline constexpr Wrench FailStopChild = "fail-stop-child";
inline constexpr Wrench FailStopMaster = "fail-stop-master";
inline constexpr Wrench FailStartLeaf = "fail-start-leaf";
inline constexpr Wrench FailStartChild = "fail-start-child";
inline constexpr Wrench FailStartMaster = "fail-start-master";
inline constexpr Wrench ShorterTimeouts = "shorter-timeouts";
inline constexpr Wrench HoldExplainRepairTable = "hold-explain-repair-table";

// Remembers `io` (which must outlive every later call) and enables `names`,
// logging each at level 2. Called once, at the end of start-up, before any
// other task runs; a later call replaces the earlier state.
void Init(io::API* io, const std::vector<std::string>& names);

// Whether the point fires now: every condition holds and the name is
// enabled. A firing point is logged at level 2.
[[nodiscard]] bool Wrenched(Wrench name, std::initializer_list<bool> conditions = {});

// When the point fires, asks "HOLDING WRENCH FOR <name>" (default yes) and
// goes on whatever the answer, once it has one.
void HoldFor(Wrench name, std::initializer_list<bool> conditions = {});

}  // namespace rigkit::wrench
