// Sealing and opening short secrets with AES-256-GCM in the text form that
// dravinctl exchanges with the suite: base64 of nonce (12 bytes), cipher
// text (as long as the plain text) and tag (16 bytes), no additional data.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::util {

enum class Cipher : int { AES256 = 1 };

// "AES256" for AES256, "UNKNOWN" for any other value.
std::string CipherString(Cipher c);

inline constexpr std::size_t kEncryptionKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// One sealed value; its key is "cipherText" in HCL and JSON.
struct EncryptedBlob {
  std::string CipherText;
  bool operator==(const EncryptedBlob&) const = default;
};

// 32 bytes from the system's cryptographically secure random source.
[[nodiscard]] Result<std::string> GenerateEncryptionKey();

// Seals `plain` under `key` (16, 24 or 32 bytes) with a fresh random nonce.
// Any cipher but AES256 fails with "Only AES256 is supported".
[[nodiscard]] Result<std::string> Encrypt(std::string_view plain, std::string_view key, Cipher cipher);

// Opens a sealed text. Its base64 is decoded first (a decoding failure is
// returned as it is); then any cipher but AES256 fails with "Unknown
// Cipher: UNKNOWN"; fewer than 12 bytes fail with "ciphertext too short";
// a wrong key or altered text fails with "message authentication failed"
// and gives nothing.
[[nodiscard]] Result<std::string> Decrypt(const EncryptedBlob& blob, std::string_view key, Cipher cipher);

template <class BasicJson>
void to_json(BasicJson& j, const EncryptedBlob& b) {
  j = BasicJson{{"cipherText", b.CipherText}};
}

template <class BasicJson>
void from_json(const BasicJson& j, EncryptedBlob& b) {
  b.CipherText = j.at("cipherText").template get<std::string>();
}

}  // namespace rigkit::util
