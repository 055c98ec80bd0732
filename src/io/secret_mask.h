// Masking secrets in text the suite captures or shows (process lists, command
// lines, statements). Unlike io::SensitiveDataFilter, which hides strings
// it was told about, this finds secrets by their syntax.
#pragma once

#include <string>
#include <string_view>

namespace rigkit::io {

// The text with "*****" in place of: the string literal after CREDENTIALS;
// the value of "x-amz-server-side-encryption-customer-key" inside the
// literal after CONFIG; the string literal after IDENTIFIED BY; the password
// of user:password@host within one blank-free word; the value of a
// --password option ("--password X", "--password=X"). Keywords match in any
// letter case; literals are followed through backslash and doubled-quote
// escapes. Everything else stays byte for byte.
std::string MaskSecrets(std::string_view text);

}  // namespace rigkit::io
