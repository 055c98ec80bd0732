// Pairing of leaves across hosts when high availability is enabled.
#pragma once

#include <string>
#include <vector>

namespace rigkit::dravin {

// A leaf by where it listens. Two leaves are the same when both fields are
// equal; leaves are grouped by Host.
struct HostPort {
  std::string Host;
  std::string Port;
  bool operator==(const HostPort&) const = default;
};

// Pairs the leaves (an even number of distinct ones) so that the members of
// a pair run on different hosts wherever possible, and returns one leaf of
// every pair: the member that comes later in `leaves`, ordered by the input
// position of the pair's earlier member. These are the leaves to move to
// availability group 2. Pure: no input, output or cluster access.
//
// Leaves are paired across the two hosts with most unpaired leaves (equal
// counts: the host name smaller byte by byte first); two leaves of one host
// are paired only once a single host has leaves left. Given an odd number
// of leaves, the one left over is in no pair and not returned.
std::vector<HostPort> SelectLeavesForAvailabilityGroup2(const std::vector<HostPort>& leaves);

}  // namespace rigkit::dravin
