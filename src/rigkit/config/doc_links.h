// The documentation pages the suite's messages point to, in one place, so a
// moved page is changed once for every program.
#pragma once

#include <string_view>

namespace rigkit::config::doclinks {

// The documentation site; the report's findings link to pages below it.
inline constexpr std::string_view kSite = "https://docs.dravin.example";

// Why the suite refuses to run as root unless told to.
inline constexpr std::string_view kImplicitRoot = "https://docs.dravin.example/rigkit-redir/implicit-root";
// What to do when sudo asks for a password on a host.
inline constexpr std::string_view kSudoPrompt = "https://docs.dravin.example/rigkit-redir/sudo-prompt";
// Adding a user to the server's group.
inline constexpr std::string_view kGroupMembership = "https://docs.dravin.example/reference/dravin-group";
// Making a child aggregator the cluster's master aggregator.
inline constexpr std::string_view kPromoteAggregator =
    "https://docs.dravin.example/reference/promote-aggregator-to-master";

// The replication modes, for the choice offered when an upgrade crosses 7.0.
inline constexpr std::string_view kSyncReplication = "https://docs.dravin.example/rigkit-redir/sync-replication";

}  // namespace rigkit::config::doclinks
