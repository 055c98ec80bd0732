// Standard base64 (alphabet with "+" and "/", "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::util {

std::string Base64Encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, padding to a multiple of
// four. Fails with "illegal base64 data at input byte %d".
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

}  // namespace rigkit::util
