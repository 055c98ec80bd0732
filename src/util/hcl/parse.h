// Reading HCL text into the document model.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/hcl/document.h"

namespace rigkit::util::hcl {

// Blocks, lists and objects nest at most this deep; deeper input is refused
// so that no file can exhaust the stack.
inline constexpr int kMaxNesting = 64;

// The detail of a syntax error (and of a decoding error, Decode): where the
// problem is and what it is. The error's text is "line %d, column %d: %s".
struct SyntaxError {
  Pos pos;
  std::string message;
};

// An error with a SyntaxError detail, for this package's readers.
Error ErrorAt(Pos pos, std::string message);

// Parses a whole document. Accepts "\n" and "\r\n" line ends, a leading
// UTF-8 byte-order mark, and "#", "//" and "/* */" comments. Fails with the
// line and column of the first problem; never reads past the input.
[[nodiscard]] Result<Body> Parse(std::string_view source);

}  // namespace rigkit::util::hcl
