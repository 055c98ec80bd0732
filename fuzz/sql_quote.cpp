// The SQL quoting helpers, read back by MariaDB's rules for a quoted
// string (single- or double-quoted) and a quoted identifier. The literal reads back as the text in
// the server's default mode, and ends exactly where it was written to end
// in either mode (with or without NO_BACKSLASH_ESCAPES), so nothing after
// it can be taken for SQL; the identifier reads back as the name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "util/sql_quote.h"

namespace {

struct Read {
  std::string value;
  size_t end = 0;  // just past the closing quote
};

// A string literal at the start of `sql`. A quote doubled inside stands
// for one; with backslash escapes, a backslash and the next byte stand for
// that byte, or for a control character (\0 \b \n \r \t \Z), or stay both
// (\% \_, kept for LIKE).
std::optional<Read> ReadLiteral(std::string_view sql, bool backslash_escapes, char quote = '\'') {
  if (sql.empty() || sql[0] != quote) return std::nullopt;
  Read r;
  for (size_t i = 1; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == quote) {
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        r.value += quote;
        ++i;
        continue;
      }
      r.end = i + 1;
      return r;
    }
    if (c == '\\' && backslash_escapes) {
      if (i + 1 >= sql.size()) return std::nullopt;
      const char e = sql[++i];
      switch (e) {
        case '0': r.value += '\0'; break;
        case 'b': r.value += '\b'; break;
        case 'n': r.value += '\n'; break;
        case 'r': r.value += '\r'; break;
        case 't': r.value += '\t'; break;
        case 'Z': r.value += '\x1a'; break;
        case '%': r.value += "\\%"; break;
        case '_': r.value += "\\_"; break;
        default: r.value += e; break;
      }
      continue;
    }
    r.value += c;
  }
  return std::nullopt;
}

// A quoted identifier at the start of `sql`: a backtick doubled inside
// stands for one.
std::optional<Read> ReadIdentifier(std::string_view sql) {
  if (sql.empty() || sql[0] != '`') return std::nullopt;
  Read r;
  for (size_t i = 1; i < sql.size(); ++i) {
    if (sql[i] == '`') {
      if (i + 1 < sql.size() && sql[i + 1] == '`') {
        r.value += '`';
        ++i;
        continue;
      }
      r.end = i + 1;
      return r;
    }
    r.value += sql[i];
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rigkit::fuzz::Check;
  const std::string_view text = rigkit::fuzz::AsText(data, size);
  // What follows the quoted value in a statement; it must stay outside.
  const std::string tail = " OR 1=1 -- '`";

  const std::string literal = rigkit::util::SqlLiteral(text);
  auto in_default = ReadLiteral(literal + tail, true);
  Check(in_default && in_default->end == literal.size() && in_default->value == text,
        "a literal does not read back in the default mode", literal);
  auto without_escapes = ReadLiteral(literal + tail, false);
  Check(without_escapes && without_escapes->end == literal.size(),
        "a literal ends elsewhere without backslash escapes", literal);

  const std::string dquoted = rigkit::util::SqlDoubleQuotedLiteral(text);
  auto dq_default = ReadLiteral(dquoted + tail, true, '"');
  Check(dq_default && dq_default->end == dquoted.size() && dq_default->value == text,
        "a double-quoted literal does not read back in the default mode", dquoted);
  auto dq_plain = ReadLiteral(dquoted + tail, false, '"');
  Check(dq_plain && dq_plain->end == dquoted.size(), "a double-quoted literal ends elsewhere without backslash escapes",
        dquoted);

  const std::string identifier = rigkit::util::SqlIdentifier(text);
  auto name = ReadIdentifier(identifier + tail);
  Check(name && name->end == identifier.size() && name->value == text, "an identifier does not read back",
        identifier);
  return 0;
}
