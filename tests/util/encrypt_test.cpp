/*
 * Checks encryption with a shared key, the JSON form of an encrypted blob, and the base64 coding
 * that carries the sealed bytes as text. Encrypt gives base64 text, and Decrypt takes it back
 * wrapped in an EncryptedBlob, so both rest on the Base64 functions tested at the end. The error
 * table fixes the exact messages.
 */
#include "util/encrypt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/base64.h"

namespace rigkit::util {
namespace {

TEST(EncryptTest, RoundTripFreshNoncesAndLength) {
  auto key = GenerateEncryptionKey();
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 32u);
  EXPECT_NE(*key, *GenerateEncryptionKey());
  for (std::string plain : {std::string(), std::string("p@ss'word"), std::string(1000, '\0')}) {
    auto a = Encrypt(plain, *key, Cipher::AES256);
    auto b = Encrypt(plain, *key, Cipher::AES256);
    ASSERT_TRUE(a && b);
    // Sealing the same text twice with one key must give different results, as each call uses a
    // fresh nonce.
    EXPECT_NE(*a, *b);
    // The sealed form is 28 bytes longer than the text whatever its length: 28 for the empty one,
    // 1028 for the 1000 zero bytes.
    EXPECT_EQ(Base64Decode(*a)->size(), plain.size() + 28);
    auto back = Decrypt({*a}, *key, Cipher::AES256);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, plain);
  }
}

TEST(EncryptTest, Errors) {
  std::string key(32, 'k');
  auto sealed = *Encrypt("secret", key, Cipher::AES256);
  std::string tampered = *Base64Decode(sealed);
  // One flipped bit must be enough for Decrypt to refuse. The sealed "secret" has 6 + 28 = 34
  // bytes, so index 14 is inside it.
  tampered[14] ^= 1;
  struct Case {
    const char* name;
    // The calls run while the table is being built. The order of Decrypt's checks shows in the
    // rows: bad base64 is reported even with an unknown cipher, 11 bytes are too short, and 20
    // bytes pass the length check but fail authentication.
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {"other cipher on seal", Encrypt("x", key, Cipher{2}), "Only AES256 is supported"},
      {"cipher 0 on open", Decrypt({sealed}, key, Cipher{0}), "Unknown Cipher: UNKNOWN"},
      {"not base64, whatever the cipher", Decrypt({"*not*"}, key, Cipher{0}), "illegal base64 data at input byte 0"},
      {"short", Decrypt({Base64Encode("elevenbytes")}, key, Cipher::AES256), "ciphertext too short"},
      {"wrong key", Decrypt({sealed}, std::string(32, 'j'), Cipher::AES256), "message authentication failed"},
      {"altered", Decrypt({Base64Encode(tampered)}, key, Cipher::AES256), "message authentication failed"},
      {"nonce only", Decrypt({Base64Encode(std::string(20, 'n'))}, key, Cipher::AES256),
       "message authentication failed"},
      {"bad key size", Encrypt("x", "short", Cipher::AES256), "invalid AES key size 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().What(), c.want);
  }
  EXPECT_EQ(CipherString(Cipher::AES256), "AES256");
  EXPECT_EQ(CipherString(Cipher{7}), "UNKNOWN");
}

TEST(EncryptTest, BlobJsonKey) {
  nlohmann::json j = EncryptedBlob{"abc="};
  // The JSON key starts with a small letter, unlike the member; stored blobs depend on this
  // spelling.
  EXPECT_EQ(j.dump(), R"({"cipherText":"abc="})");
  EXPECT_EQ(j.get<EncryptedBlob>().CipherText, "abc=");
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  // One, two and three bytes need two, one and no padding characters. The last row yields both +
  // and /, the characters in which the URL-safe alphabet differs.
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.plain), c.text);
    EXPECT_EQ(*Base64Decode(c.text), c.plain);
  }
  // Decoding is strict: wrong or missing padding, text after the padding, blanks, line ends and
  // the URL-safe alphabet are all refused.
  for (const char* bad : {"Zg=", "Zm9", "Zg==Zg==", "Z===", "Zm 9v", "Zm9v\n", "-_8="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
}

TEST(Base64Test, EveryByteValueAtEveryOffsetRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t len : {253u, 254u, 255u, 256u}) {
    // The pieces start at 3, 2, 1 and 0, so a byte moves through the positions of a three-byte
    // group: the value 100 sits at index 97, 98, 99 and 100.
    std::string bytes = all.substr(256 - len);
    std::string text = Base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, bytes);
  }
  // The bits 00000000 00010000 10000011 regroup by six into 0, 1, 2 and 3, the letters A to D. The
  // length is given because the data starts with a NUL.
  EXPECT_EQ(Base64Encode(std::string("\x00\x10\x83", 3)), "ABCD");
}

}  // namespace
}  // namespace rigkit::util
