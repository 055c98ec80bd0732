// Terminal display width of UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rigkit::io::output {

// Columns the text takes on a terminal: escape sequences (colours) count
// zero, East Asian wide and fullwidth characters two, combining marks zero,
// everything else one. A byte that is not valid UTF-8 counts one.
std::size_t DisplayWidth(std::string_view text);

// The longest prefix of `text` that fits in `width` columns, never splitting
// a UTF-8 sequence; escape sequences past the cut are kept so colour resets
// still take effect.
std::string CutToWidth(std::string_view text, std::size_t width);

}  // namespace rigkit::io::output
