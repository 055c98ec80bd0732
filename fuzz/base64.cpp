// The base64 decoder against OpenSSL's: whatever ours decodes, OpenSSL's
// EVP_DecodeBlock decodes to the same bytes; a text in the canonical shape
// (the alphabet, a length that is a multiple of four, at most two "=" at
// the end) that OpenSSL decodes, ours decodes too. Any bytes encode to a
// text that decodes back to them.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "util/base64.h"

namespace {

bool CanonicalShape(std::string_view t) {
  if (t.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < t.size() && t[t.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < t.size(); ++i) {
    const char c = t[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '/';
    if (!alpha) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rigkit::fuzz::Check;
  const std::string_view text = rigkit::fuzz::AsText(data, size);
  auto ours = rigkit::util::Base64Decode(text);

  std::vector<unsigned char> out(size / 4 * 3 + 3);
  const int n = size > 0 && size < (1u << 30)
                    ? EVP_DecodeBlock(out.data(), data, static_cast<int>(size))
                    : 0;
  if (ours) {
    Check(n >= 0, "ours decodes a text OpenSSL refuses", std::string(text));
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t pad = 0;
    while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    Check(static_cast<size_t>(n) == ours->size() + pad, "ours decodes to another length", std::string(text));
    Check(std::string_view(reinterpret_cast<const char*>(out.data()), ours->size()) == *ours,
          "ours decodes to other bytes", std::string(text));
  } else if (n >= 0 && CanonicalShape(text)) {
    rigkit::fuzz::Broken("ours refuses a canonical text OpenSSL decodes", std::string(text));
  }

  auto back = rigkit::util::Base64Decode(rigkit::util::Base64Encode(text));
  Check(back.has_value() && *back == text, "encoded bytes do not decode back");
  return 0;
}
