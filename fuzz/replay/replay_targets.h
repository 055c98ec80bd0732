// The fuzz targets built into the replay program: each target's entry
// points under its own name (the build renames them and generates the table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rigkit::fuzz {

struct ReplayTarget {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
  int (*initialize)(int* argc, char*** argv);  // null when the target has none
};

std::span<const ReplayTarget> ReplayTargets();

}  // namespace rigkit::fuzz
