/*
 * Refuses host, user and path texts that ssh would misread, naming the first problem found, and
 * spells a path as an option value; PathOption checks nothing itself and leaves "${" as it stands.
 */
#include "ssh/host_text.h"

#include <fmt/core.h>

#include "util/commander/text.h"

namespace rigkit::ssh {

Status CheckHostText(std::string_view what, std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf("invalid SSH {} {}: {}", what, util::commander::QuoteText(text), why));
  };
  if (text.empty()) return refuse("it is empty");
  if (text.front() == '-') return refuse("it must not begin with \"-\"");
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the control test below;
    // the cast lets UTF-8 through.
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      return refuse("it must not contain white space");
    }
    if (c < 0x20 || c == 0x7F) return refuse("it must not contain control characters");
  }
  return Ok();
}

Status CheckPathText(std::string_view what, std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return Fail(Errorf("invalid SSH {} {}: {}", what, util::commander::QuoteText(text), why));
  };
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return refuse("it must not contain control characters");
  }
  if (text.find("${") != std::string_view::npos) return refuse("it must not contain \"${\"");
  return Ok();
}

std::string PathOption(std::string_view key, std::string_view path) {
  std::string value;
  for (char c : path) {
    if (c == '%') value += '%';
    value += c;
  }
  // Quotes go on after the doubling: for ControlPath, /tmp/a b%c becomes /tmp/a b%%c, then
  // -oControlPath="/tmp/a b%%c".
  if (value.find_first_of(" \t\"\\'#") != std::string::npos) {
    std::string quoted = "\"";
    for (char c : value) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    value = quoted + "\"";
  }
  return fmt::format("-o{}={}", key, value);
}

}  // namespace rigkit::ssh
