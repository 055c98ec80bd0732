#include "util/base64.h"

#include <openssl/evp.h>

#include <vector>

namespace rigkit::util {
namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Error illegalAt(std::size_t i) { return Errorf("illegal base64 data at input byte {}", i); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  if (bytes.empty()) return "";
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

Result<std::string> Base64Decode(std::string_view text) {
  // EVP_DecodeBlock skips blanks and reports padding as zero bytes, so the
  // text is checked here first and the padding taken off afterwards.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      if (i + 2 < text.size() || text.size() % 4 != 0) return Fail(illegalAt(i));
      if (i + 1 < text.size() && text[i + 1] != '=') return Fail(illegalAt(i + 1));
      pad = text.size() - i;
      break;
    }
    if (!inAlphabet(c)) return Fail(illegalAt(i));
  }
  if (text.size() % 4 != 0) return Fail(illegalAt(text.size()));
  if (text.empty()) return std::string();
  std::vector<unsigned char> out(3 * (text.size() / 4) + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail(illegalAt(0));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n) - pad);
}

}  // namespace rigkit::util
