/*
 * Prints and reads two records that each hold one secret text. A secure key is held as raw bytes
 * and passes through base64 on the way out and in, whereas the node password's cipher text is
 * copied as it stands. Both refuse formats other than JSON and human.
 */
#include "dravinctl/outputv1/secure.h"

#include "dravinctl/outputv1/json_read.h"
#include "io/output/json.h"
#include "util/base64.h"

namespace rigkit::dravinctl::outputv1 {

namespace output = io::output;

std::string base64EncodedBytes::MarshalText() const { return util::Base64Encode(Bytes); }

Status base64EncodedBytes::UnmarshalText(std::string_view text) {
  auto b = util::Base64Decode(text);
  if (!b) return Fail(Wrap(b.error(), "could not base64 decode bytes"));
  // Reached after a successful decode, so text that fails to decode leaves the old bytes in place.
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
  // The optional tells a missing value from a given one: while it holds nothing, the call succeeds
  // and Secure keeps its bytes.
  std::optional<std::string> text;
  if (Status st = jsonread::OptString(*j, "secure", text); !st) return st;
  if (text) return Secure.UnmarshalText(*text);
  return Ok();
}

Result<std::string> SecureNodePassword::Format(output::Format format) const {
  // CipherText is a member of the EncryptedBlob base; it is written without decoding or
  // decrypting.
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
