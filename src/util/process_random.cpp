/*
 * Draws numbers from one generator that the whole process shares, seeded and read under the same
 * mutex.
 */
#include "util/process_random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace rigkit::util {

namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 gen;
};

Source& source() {
  // Built on first use; until seeded, it yields the same default mt19937_64 sequence in every run.
  static Source s;
  return s;
}

}  // namespace

void SeedProcessRandom(std::uint64_t seed) {
  Source& s = source();
  std::lock_guard lock(s.mu);
  s.gen.seed(seed);
}

void SeedProcessRandomFromClock() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  SeedProcessRandom(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

std::uint64_t ProcessRandomBetween(std::uint64_t lo, std::uint64_t hi) {
  Source& s = source();
  std::lock_guard lock(s.mu);
  // Needs lo <= hi; equal bounds give that number.
  return std::uniform_int_distribution<std::uint64_t>(lo, hi)(s.gen);
}

}  // namespace rigkit::util
