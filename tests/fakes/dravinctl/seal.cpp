#include "seal.h"

#include "util/base64.h"
#include "util/encrypt.h"

namespace rigkit::testing::sim {

// The suite's own sealing, so the simulator opens exactly what the client
// seals and the other way round.

std::string Base64Encode(const std::string& bytes) { return util::Base64Encode(bytes); }

Result<std::string> Base64Decode(const std::string& text) { return util::Base64Decode(text); }

Result<std::string> NewSecureKey() { return util::GenerateEncryptionKey(); }

Result<std::string> Seal(const std::string& plain, const std::string& key) {
  if (key.size() != util::kEncryptionKeySize) return Fail(Errorf("secure key has {} bytes, want 32", key.size()));
  return util::Encrypt(plain, key, util::Cipher::AES256);
}

Result<std::string> Open(const std::string& sealed, const std::string& key) {
  if (key.size() != util::kEncryptionKeySize) return Fail(Errorf("secure key has {} bytes, want 32", key.size()));
  return util::Decrypt(util::EncryptedBlob{sealed}, key, util::Cipher::AES256);
}

}  // namespace rigkit::testing::sim
