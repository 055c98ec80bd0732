// The process-wide pseudo-random source, for choices that need variety
// between runs but no secrecy (keys and nonces come from RandomBytes).
#pragma once

#include <cstdint>

namespace rigkit::util {

// Seeds the source; the program entry does it once, before any command.
void SeedProcessRandom(std::uint64_t seed);

// The seed taken from the current time in nanoseconds.
void SeedProcessRandomFromClock();

// A number in [lo, hi], drawn under a lock, so any thread may call it.
std::uint64_t ProcessRandomBetween(std::uint64_t lo, std::uint64_t hi);

}  // namespace rigkit::util
