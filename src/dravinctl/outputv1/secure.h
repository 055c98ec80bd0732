// The answers of print-secure-key, upsert-secure-key and
// print-secure-node-password.
#pragma once

#include <string>
#include <string_view>

#include "io/output/format.h"
#include "util/encrypt.h"

namespace rigkit::dravinctl::outputv1 {

// Bytes whose JSON form is their standard base64 text with padding.
struct base64EncodedBytes {
  std::string Bytes;

  std::string MarshalText() const;
  // Fails with "could not base64 decode bytes: ..." on text that is not
  // valid base64; keeps exactly the decoded bytes.
  [[nodiscard]] Status UnmarshalText(std::string_view text);

  bool operator==(const base64EncodedBytes&) const = default;
};

struct SecureKey final : io::output::Formatter {
  base64EncodedBytes Secure;  // "secure"

  // JSON: the record; human: the base64 text and a newline.
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
  [[nodiscard]] Status UnmarshalJSON(std::string_view data);
};

// The node's root password sealed under the host's secure key; the blob's
// "cipherText" stands directly in the record.
struct SecureNodePassword final : io::output::Formatter, util::EncryptedBlob {

  // JSON: the record; human: the cipher text and a newline.
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
  [[nodiscard]] Status UnmarshalJSON(std::string_view data);
};

}  // namespace rigkit::dravinctl::outputv1
