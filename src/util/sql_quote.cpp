#include "util/sql_quote.h"

namespace rigkit::util {

namespace {

// Quotes `value` between `quote`s: the quote itself doubled, a backslash
// doubled, and NUL, line feed and carriage return as their backslash
// escapes, so the literal stays on one line of a command and of a log.
std::string quoted(std::string_view value, char quote) {
  std::string out;
  out.reserve(value.size() + 2);
  out += quote;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c == quote) out += quote;
        out += c;
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string SqlLiteral(std::string_view value) { return quoted(value, '\''); }

std::string SqlDoubleQuotedLiteral(std::string_view value) { return quoted(value, '"'); }

std::string SqlIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

}  // namespace rigkit::util
