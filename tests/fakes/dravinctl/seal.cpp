#include "seal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace rigkit::testing::sim {

namespace {

constexpr int kNonceLen = 12;
constexpr int kTagLen = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string Base64Encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return Fail(Error("illegal base64 data: length is not a multiple of 4"));
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(text), static_cast<int>(text.size()));
  if (n < 0) return Fail(Error("illegal base64 data"));
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Result<std::string> NewSecureKey() {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32) != 1) return Fail(Error("random source failed"));
  return key;
}

Result<std::string> Seal(const std::string& plain, const std::string& key) {
  if (key.size() != 32) return Fail(Errorf("secure key has {} bytes, want 32", key.size()));
  std::string nonce(kNonceLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceLen) != 1) {
    return Fail(Error("random source failed"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out = nonce;
  out.resize(kNonceLen + plain.size() + kTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceLen;
  int len = 0;
  int fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, U(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, dst + plain.size()) != 1) {
    return Fail(Error("sealing failed"));
  }
  return Base64Encode(out);
}

Result<std::string> Open(const std::string& sealed, const std::string& key) {
  if (key.size() != 32) return Fail(Errorf("secure key has {} bytes, want 32", key.size()));
  auto raw = Base64Decode(sealed);
  if (!raw) return Fail(raw.error());
  if (raw->size() < kNonceLen + kTagLen) return Fail(Error("ciphertext too short"));
  size_t textLen = raw->size() - kNonceLen - kTagLen;
  std::string plain(textLen, '\0');
  std::string tag = raw->substr(kNonceLen + textLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int fin = 0;
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(*raw)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, U(*raw) + kNonceLen, static_cast<int>(textLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) != 1) {
    return Fail(Error("cipher: message authentication failed"));
  }
  return plain;
}

}  // namespace rigkit::testing::sim
