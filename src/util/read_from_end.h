// The end of a file without reading the rest of it.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace rigkit::util {

class FileSystem;

// The last `n` bytes of the file or fewer, beginning at a line start: the
// whole file when it has `n` bytes or fewer; else the bytes from the first
// line start at or after size - n, which is empty when no line starts
// there. `cut`, when given, tells whether the file held more than that,
// so that what was read may begin inside a record of several lines.
[[nodiscard]] Result<std::string> ReadFromEnd(FileSystem& fs, const std::string& path, std::uint64_t n,
                                              bool* cut = nullptr);

}  // namespace rigkit::util
