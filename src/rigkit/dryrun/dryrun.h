// Plan lines for the dravinctl membership and registration calls, shown to
// the operator before the call is confirmed and made. Each line is built
// from the very argument record the client will receive, so the flags stand
// in the order the call passes them. A password never appears: its place
// shows "--password" and a fixed mask, whatever its length.
#pragma once

#include <string_view>

#include "dravinctl/client/args.h"
#include "util/outline/outline.h"

namespace rigkit::dryrun {

inline constexpr std::string_view kMaskedPassword = "●●●●●●";

// "Run 'dravinctl add-aggregator --host H [--port P] [--user U] [--password ●●●●●●]'"
util::outline::Tree AddAggregatorMessage(const dravinctl::client::AddAggregatorArgs& args);

// As AddAggregatorMessage for add-leaf, with "--availability-group G" last
// when the group is not 0.
util::outline::Tree AddLeafMessage(const dravinctl::client::AddLeafArgs& args);

// "Run 'dravinctl bootstrap-aggregator --host H --dravin-id ID'", both always
// shown.
util::outline::Tree BootstrapAggregatorMessage(const dravinctl::client::BootstrapAggregatorArgs& args);

// "Run 'dravinctl create-node ...'" with each given flag, the switches after
// the paths, and "--password" last whenever a password is given, even an
// empty one. The time-out is not shown.
util::outline::Tree CreateNodeMessage(const dravinctl::client::CreateNodeArgs& args);

// "Run 'dravinctl register-node ...'" with each given flag and "--force"
// last when set.
util::outline::Tree RegisterNodeMessage(const dravinctl::client::RegisterNodeArgs& args);

}  // namespace rigkit::dryrun
