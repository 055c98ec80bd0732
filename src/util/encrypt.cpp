/*
 * Encrypts and decrypts short texts with AES-GCM through the libcrypto functions that Crypto
 * provides. Encrypt puts nonce, cipher text and tag into one buffer and encodes it as base64;
 * Decrypt cuts the same layout apart by the same constants, so the two must change together.
 * Libcrypto keeps its errors in a per-thread queue, which is emptied after a failed operation so
 * that an old entry does not explain a later failure.
 */
#include "util/encrypt.h"

#include <memory>

#include "util/base64.h"
#include "util/libcrypto.h"
#include "util/random_bytes.h"

namespace rigkit::util {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(LibCrypto::EVP_CIPHER_CTX_free)>;

std::string opensslError(const LibCrypto& c) {
  unsigned long code = c.ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  c.ERR_error_string_n(code, buf, sizeof buf);
  c.ERR_clear_error();
  return buf;
}

// The key length alone picks the AES variant: 16 bytes give AES-128, 24 AES-192 and 32 AES-256.
// Other lengths must stop here, because libcrypto gets the key as a bare pointer and reads as many
// bytes as the variant needs.
Result<const EVP_CIPHER*> gcmFor(const LibCrypto& c, std::size_t keyLen) {
  switch (keyLen) {
    case 16:
      return c.EVP_aes_128_gcm();
    case 24:
      return c.EVP_aes_192_gcm();
    case 32:
      return c.EVP_aes_256_gcm();
    default:
      return Fail(Errorf("invalid AES key size {}", keyLen));
  }
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

std::string CipherString(Cipher c) { return c == Cipher::AES256 ? "AES256" : "UNKNOWN"; }

Result<std::string> GenerateEncryptionKey() {
  auto key = RandomBytes(kEncryptionKeySize);
  if (!key) return Fail(key.error());
  if (key->size() != kEncryptionKeySize) {
    return Fail(Errorf("expected to read {} bytes, got {}", kEncryptionKeySize, key->size()));
  }
  return key;
}

Result<std::string> Encrypt(std::string_view plain, std::string_view key, Cipher cipher) {
  if (cipher != Cipher::AES256) return Fail(Error("Only AES256 is supported"));
  auto crypto = Crypto();
  if (!crypto) return Fail(crypto.error());
  const LibCrypto& c = **crypto;
  auto alg = gcmFor(c, key.size());
  if (!alg) return Fail(alg.error());
  // GCM loses its protection when a nonce repeats under one key, so each call draws a new one.
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error());

  CipherCtx ctx(c.EVP_CIPHER_CTX_new(), c.EVP_CIPHER_CTX_free);
  std::string out = *nonce;
  // Sized up front because libcrypto writes through raw pointers: 5 plain bytes give 12 + 5 + 16 =
  // 33, with the cipher text at 12 and the tag at 17.
  out.resize(kNonceSize + plain.size() + kTagSize);
  int len = 0;
  // The order matters: the tag can be fetched only after the final step. GCM does not pad, so the
  // cipher text fills exactly plain.size() bytes.
  if (!ctx || c.EVP_EncryptInit_ex(ctx.get(), *alg, nullptr, bytes(key), bytes(*nonce)) != 1 ||
      c.EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &len, bytes(plain), static_cast<int>(plain.size())) != 1 ||
      c.EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + len, &len) != 1 ||
      c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes(out) + kNonceSize + plain.size()) != 1) {
    return Fail(Errorf("failed to encrypt: {}", opensslError(c)));
  }
  return Base64Encode(out);
}

Result<std::string> Decrypt(const EncryptedBlob& blob, std::string_view key, Cipher cipher) {
  auto data = Base64Decode(blob.CipherText);
  if (!data) return Fail(data.error());
  if (cipher != Cipher::AES256) return Fail(Errorf("Unknown Cipher: {}", CipherString(cipher)));
  auto crypto = Crypto();
  if (!crypto) return Fail(crypto.error());
  const LibCrypto& c = **crypto;
  auto alg = gcmFor(c, key.size());
  if (!alg) return Fail(alg.error());
  if (data->size() < kNonceSize) return Fail(Error("ciphertext too short"));
  // What is left after the nonce must hold at least the tag.
  if (data->size() < kNonceSize + kTagSize) return Fail(Error("message authentication failed"));

  std::string_view all = *data;
  std::string_view nonce = all.substr(0, kNonceSize);
  // The length check above keeps this subtraction from wrapping; 33 bytes split into 12, 5 and 16.
  std::string_view sealed = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  // A copy, because the control call takes a pointer to non-const data.
  std::string tag(all.substr(all.size() - kTagSize));

  CipherCtx ctx(c.EVP_CIPHER_CTX_new(), c.EVP_CIPHER_CTX_free);
  std::string plain(sealed.size(), '\0');
  int len = 0;
  if (!ctx || c.EVP_DecryptInit_ex(ctx.get(), *alg, nullptr, bytes(key), bytes(nonce)) != 1 ||
      c.EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(sealed), static_cast<int>(sealed.size())) != 1 ||
      c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), bytes(tag)) != 1) {
    return Fail(Errorf("failed to decrypt: {}", opensslError(c)));
  }
  // The final step compares the tag set above. Until it succeeds the bytes in plain are
  // unverified, so a failure must not return them.
  if (c.EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &len) != 1) {
    c.ERR_clear_error();
    return Fail(Error("message authentication failed"));
  }
  return plain;
}

}  // namespace rigkit::util
