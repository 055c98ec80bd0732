// The escaped words of remote commands, as the log masking reads them back
// from any argument text: whatever decodes, escaped again, decodes to the
// same word; and any bytes (up to a NUL, where a command's word ends) escape to a word
// that decodes back to them, holding nothing a login shell changes between
// single quotes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "util/shell_quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rigkit::fuzz::Check;
  const std::string_view text = rigkit::fuzz::AsText(data, size);
  if (auto word = rigkit::util::LoginShellUnescape(text)) {
    if (word->find('\0') == std::string::npos) {
      auto again = rigkit::util::LoginShellUnescape(rigkit::util::LoginShellEscape(*word));
      Check(again.has_value() && *again == *word, "a decoded word escapes to another word", std::string(text));
    }
  }
  const std::string_view upToNul = text.substr(0, text.find('\0'));
  const std::string escaped = rigkit::util::LoginShellEscape(text);
  for (char c : escaped) {
    const auto u = static_cast<unsigned char>(c);
    Check((u >= 0x20 || c == '\t') && u != 0x7f && c != '\'' && c != '!' && c != '\n',
          "an escaped word holds a byte a login shell changes", escaped);
  }
  auto back = rigkit::util::LoginShellUnescape(escaped);
  Check(back.has_value() && *back == upToNul, "an escaped word does not decode back", std::string(text));
  return 0;
}
