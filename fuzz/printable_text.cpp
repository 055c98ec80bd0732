// Names and words from outside the suite escaped for the terminal, bare and
// in quotes. Escaping never faults; what it writes holds no control byte
// (a bare text with its lines kept: none but the line feed and the tab),
// no lone byte of the C1 range and no character that moves or reorders
// text; a quoted text is UTF-8 throughout, between its two quotes, with
// every quote inside escaped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/repository/location.h"
#include "fuzz_check.h"
#include "util/commander/text.h"
#include "util/printable.h"

namespace {

using rigkit::fuzz::Check;

// Checks `shown` for what a terminal would act on; with `utf8` every byte
// of 0x80 and above must be part of a UTF-8 sequence.
void CheckShown(std::string_view shown, bool keepLines, bool utf8, std::string_view what) {
  const std::string detail(shown);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto u = static_cast<unsigned char>(shown[i]);
    if (u < 0x80) {
      const bool kept = keepLines && (shown[i] == '\n' || shown[i] == '\t');
      Check((u >= 0x20 && u != 0x7F) || kept, what, detail);
      continue;
    }
    const rigkit::util::Utf8Char ch = rigkit::util::Utf8At(shown, i);
    if (ch.length == 0) {
      Check(!utf8 && u > 0x9F, what, detail);
      continue;
    }
    Check(!rigkit::util::ActsOnLayout(ch.code), what, detail);
    i += ch.length - 1;
  }
}

void CheckQuoted(std::string_view quoted, std::string_view what) {
  const std::string detail(quoted);
  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', what, detail);
  CheckShown(quoted, false, true, what);
  // Inside, a quote stands only after an odd run of backslashes.
  std::size_t backslashes = 0;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '"') Check(backslashes % 2 == 1, what, detail);
    backslashes = quoted[i] == '\\' ? backslashes + 1 : 0;
  }
  Check(backslashes % 2 == 0, what, detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = rigkit::fuzz::AsText(data, size);
  CheckShown(rigkit::util::EscapeControls(text), false, false, "a bare text acts on the terminal");
  CheckShown(rigkit::util::EscapeControls(text, true), true, false, "a text of lines acts on the terminal");
  const std::string quoted = rigkit::util::commander::QuoteText(text);
  CheckQuoted(quoted, "a quoted word acts on the terminal or ends early");
  Check(rigkit::backup::repository::Quote(text) == quoted, "the two quoted forms differ", quoted);
  return 0;
}
