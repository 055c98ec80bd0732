// OpenSSL's crypto library, opened on first use. Linked into the programs,
// its algorithm tables alone took a hundred page faults of relocation at
// every start, while only a few commands hash or encrypt anything.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include "util/error.h"

namespace rigkit::util {

#define RIGKIT_LIBCRYPTO_FUNCTIONS(X)                                                                     \
  X(ERR_get_error) X(ERR_error_string_n) X(ERR_clear_error) X(EVP_aes_128_gcm) X(EVP_aes_192_gcm)         \
  X(EVP_aes_256_gcm) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_ctrl)                  \
  X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_EncryptFinal_ex) X(EVP_DecryptInit_ex)                 \
  X(EVP_DecryptUpdate) X(EVP_DecryptFinal_ex) X(EVP_sha256) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free)         \
  X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex) X(EVP_Digest) X(HMAC)                  \
  X(EVP_DigestSignInit) X(EVP_DigestSign) X(EVP_PKEY_free) X(BIO_new_mem_buf) X(BIO_free)               \
  X(PEM_read_bio_PrivateKey)

// The library's functions under their own names: crypto->EVP_sha256().
struct LibCrypto {
#define RIGKIT_LIBCRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  RIGKIT_LIBCRYPTO_FUNCTIONS(RIGKIT_LIBCRYPTO_MEMBER)
#undef RIGKIT_LIBCRYPTO_MEMBER
};

// The library, opened once per process; later calls return the same table
// or the same failure.
[[nodiscard]] Result<const LibCrypto*> Crypto();

}  // namespace rigkit::util
