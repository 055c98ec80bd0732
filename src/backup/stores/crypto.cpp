/*
 * Computes the SHA-256 digests, HMACs and RSA signatures that requests are signed with, calling
 * libcrypto through the function table from util::Crypto. If that table cannot be had, each of
 * these returns its error. Results are raw bytes, which callers encode as they need.
 */
#include "backup/stores/crypto.h"

#include <fmt/core.h>

#include "util/libcrypto.h"

namespace rigkit::backup::stores {
namespace {

// Reports the oldest queued error and clears the rest, so that a later failure on this thread does
// not pick up a stale one.
Error cryptoError(const util::LibCrypto& c, std::string_view what) {
  char buf[256] = {};
  unsigned long code = c.ERR_get_error();
  c.ERR_clear_error();
  if (code == 0) return Errorf("{} failed", what);
  c.ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{}: {}", what, buf);
}

}  // namespace

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) {
    // Without the cast a negative char would index outside the table. Byte 0xAF gives 10 and 15,
    // so "af".
    auto u = static_cast<unsigned char>(b);
    out += kDigits[u >> 4];
    out += kDigits[u & 15];
  }
  return out;
}

Result<std::string> Sha256(std::string_view data) {
  auto c = util::Crypto();
  if (!c) return Fail(c.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if ((*c)->EVP_Digest(data.data(), data.size(), md, &n, (*c)->EVP_sha256(), nullptr) != 1) {
    return Fail(cryptoError(**c, "sha256"));
  }
  return std::string(reinterpret_cast<char*>(md), n);
}

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  auto c = util::Crypto();
  if (!c) return Fail(c.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if ((*c)->HMAC((*c)->EVP_sha256(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n) == nullptr) {
    return Fail(cryptoError(**c, "hmac"));
  }
  return std::string(reinterpret_cast<char*>(md), n);
}

Result<std::string> SignRS256(std::string_view pemKey, std::string_view data) {
  auto c = util::Crypto();
  if (!c) return Fail(c.error());
  const auto& k = **c;
  // The BIO reads the caller's memory without copying it, so it is freed before this function
  // returns.
  BIO* bio = k.BIO_new_mem_buf(pemKey.data(), static_cast<int>(pemKey.size()));
  if (bio == nullptr) return Fail(cryptoError(k, "reading the private key"));
  EVP_PKEY* pkey = k.PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  k.BIO_free(bio);
  // The key's text never goes into the error.
  if (pkey == nullptr) return Fail(cryptoError(k, "reading the private key"));
  EVP_MD_CTX* md = k.EVP_MD_CTX_new();
  std::string sig;
  Status st = Ok();
  std::size_t len = 0;
  // The first EVP_DigestSign has no output buffer and only sets len to the largest possible size.
  // From here on failures go into st, so that both md and pkey are freed on every path.
  if (md == nullptr || k.EVP_DigestSignInit(md, nullptr, k.EVP_sha256(), nullptr, pkey) != 1 ||
      k.EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    st = Fail(cryptoError(k, "signing"));
  } else {
    sig.resize(len);
    if (k.EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
      st = Fail(cryptoError(k, "signing"));
    }
    // The second call sets len to the bytes really written, 256 for a 2048-bit key.
    sig.resize(len);
  }
  if (md != nullptr) k.EVP_MD_CTX_free(md);
  k.EVP_PKEY_free(pkey);
  if (!st) return Fail(st.error());
  return sig;
}

}  // namespace rigkit::backup::stores
