#include "ssh/host_text.h"

#include "util/commander/text.h"

namespace rigkit::ssh {

Status CheckHostText(std::string_view what, std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf("invalid SSH {} {}: {}", what, util::commander::QuoteText(text), why));
  };
  if (text.empty()) return refuse("it is empty");
  if (text.front() == '-') return refuse("it must not begin with \"-\"");
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      return refuse("it must not contain white space");
    }
    if (c < 0x20 || c == 0x7F) return refuse("it must not contain control characters");
  }
  return Ok();
}

Status CheckPathText(std::string_view what, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      return Fail(Errorf("invalid SSH {} {}: it must not contain control characters", what,
                         util::commander::QuoteText(text)));
    }
  }
  return Ok();
}

}  // namespace rigkit::ssh
