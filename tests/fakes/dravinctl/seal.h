// The sealing of node passwords that the simulated hosts exchange with the
// suite: base64 of a 12-byte nonce, the AES-256-GCM cipher text and the
// 16-byte tag, under the host's 32-byte secure key.
#pragma once

#include <string>

#include "util/error.h"

namespace rigkit::testing::sim {

std::string Base64Encode(const std::string& bytes);
Result<std::string> Base64Decode(const std::string& text);

// 32 bytes from the system's secure random source.
Result<std::string> NewSecureKey();

Result<std::string> Seal(const std::string& plain, const std::string& key);
Result<std::string> Open(const std::string& sealed, const std::string& key);

}  // namespace rigkit::testing::sim
