// The digests and signatures the store clients sign requests with.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::backup::stores {

[[nodiscard]] Result<std::string> Sha256(std::string_view data);
[[nodiscard]] Result<std::string> HmacSha256(std::string_view key, std::string_view data);
// An RSASSA-PKCS1-v1_5 signature over SHA-256 with a PEM private key.
[[nodiscard]] Result<std::string> SignRS256(std::string_view pemKey, std::string_view data);

std::string HexLower(std::string_view bytes);

}  // namespace rigkit::backup::stores
