// Texts the runners put into their errors and log lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace rigkit::util::commander {

// A double-quoted string with backslash escapes: \" and \\, the C escapes
// (\a \b \f \n \r \t \v), \xNN for other control bytes and invalid UTF-8,
// \uNNNN for the C1 controls and the characters that move or reorder text
// (util::QuotePrintable); printable text stays as it is.
std::string QuoteText(std::string_view s);

// A duration with unit suffixes: "2m3.5s", "1.25s", "250ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The command text of process errors: the program path, then each argument
// of MaskedArgs quoted with QuoteText, joined by blanks.
std::string CommandText(const std::string& path, const std::vector<std::string>& args);

// The arguments as errors and log lines show them, with the secrets that
// the statement masking finds (io::MaskSecrets) masked whatever their
// source: each argument is masked, one that holds a word quoted for a
// remote shell (as ssh's remote words are) inside its quotes, and an
// argument that the masking reads as the value of the one before it (the
// value after "--password") is masked whole. The /bin/sh wrapper before a
// remote command's own words (util::LoginShellWrapperWords) is left out.
std::vector<std::string> MaskedArgs(const std::vector<std::string>& args);

}  // namespace rigkit::util::commander
