#include "dravinctl/outputv1/secure.h"

#include <openssl/evp.h>

#include "dravinctl/outputv1/json_read.h"
#include "io/output/json.h"

namespace rigkit::dravinctl::outputv1 {

namespace output = io::output;

namespace {

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict standard base64 with padding: length a multiple of four, padding
// only at the end.
Result<std::string> decodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return Fail(Errorf("illegal base64 data at input byte {}", s.size() - s.size() % 4));
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + static_cast<std::size_t>(k)];
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0 || (v[k] = b64Value(c)) < 0) return Fail(Errorf("illegal base64 data at input byte {}", i + static_cast<std::size_t>(k)));
    }
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace

std::string base64EncodedBytes::MarshalText() const {
  std::string out(4 * ((Bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(Bytes.data()), static_cast<int>(Bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Status base64EncodedBytes::UnmarshalText(std::string_view text) {
  auto b = decodeBase64(text);
  if (!b) return Fail(Wrap(b.error(), "could not base64 decode bytes"));
  Bytes = std::move(*b);
  return Ok();
}

Result<std::string> SecureKey::Format(output::Format format) const {
  if (format == output::Format::JSON) return output::MarshalJSON(nlohmann::ordered_json{{"secure", Secure.MarshalText()}});
  if (format == output::Format::Human) return Secure.MarshalText() + "\n";
  return Fail(output::ErrUnsupportedFormat);
}

Status SecureKey::UnmarshalJSON(std::string_view data) {
  auto j = jsonread::Parse(data);
  if (!j) return Fail(j.error());
  if (Status st = jsonread::ExpectObject(*j, "SecureKey"); !st) return st;
  std::optional<std::string> text;
  if (Status st = jsonread::OptString(*j, "secure", text); !st) return st;
  if (text) return Secure.UnmarshalText(*text);
  return Ok();
}

Result<std::string> SecureNodePassword::Format(output::Format format) const {
  if (format == output::Format::JSON) return output::MarshalJSON(nlohmann::ordered_json{{"cipherText", CipherText}});
  if (format == output::Format::Human) return CipherText + "\n";
  return Fail(output::ErrUnsupportedFormat);
}

Status SecureNodePassword::UnmarshalJSON(std::string_view data) {
  auto j = jsonread::Parse(data);
  if (!j) return Fail(j.error());
  if (Status st = jsonread::ExpectObject(*j, "SecureNodePassword"); !st) return st;
  return jsonread::String(*j, "cipherText", CipherText);
}

}  // namespace rigkit::dravinctl::outputv1
