/*
 * Rewrites a statement with placeholders into one with literals. A single scanner copies quoted
 * parts and comments and calls back at each placeholder; the callback picks the value, by position
 * or by name, and both forms turn it into text the same way. The scan moves through the input
 * only, so a `?` or `:name` inside a bound value is never taken for a placeholder.
 */
#include "dravin/sql/placeholders.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include <fmt/core.h>

namespace rigkit::dravin::sql {

namespace {

// ASCII only and independent of the locale. The dot counts, so `:a.b` is one name, and `:id.`
// looks up "id.".
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Walks the statement, copying text, quoted parts and comments unchanged and
// handing each placeholder to `bind`, which appends its literal or fails.
// `bind` gets the statement and the placeholder's start and returns the
// position after it.
Result<std::string> walk(std::string_view s, bool named, bool backslash_escapes,
                         const std::function<Result<std::size_t>(std::size_t, std::string&)>& bind) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto copyTo = [&](std::size_t end) {
    // `end` may lie past the text: an unclosed quote leaves j at the size or beyond, and j + 1 is
    // passed.
    end = std::min(end, s.size());
    out.append(s.substr(i, end - i));
    i = end;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted text or name runs to the next unescaped quote of its kind;
      // a doubled quote stands for one. Backslashes escape only in texts.
      std::size_t j = i + 1;
      while (j < s.size()) {
        if (s[j] == '\\' && c != '`' && backslash_escapes) {
          j += 2;
        } else if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            j += 2;
          } else {
            break;
          }
        } else {
          ++j;
        }
      }
      copyTo(j + 1);
    } else if (c == '#' || (c == '-' && s.substr(i).starts_with("--") &&
                            (i + 2 == s.size() || std::isspace(static_cast<unsigned char>(s[i + 2]))))) {
      // Two dashes count only before white space or the end, so in `5--?` the question mark is
      // still bound.
      std::size_t nl = s.find('\n', i);
      copyTo(nl == std::string_view::npos ? s.size() : nl + 1);
    } else if (c == '/' && s.substr(i).starts_with("/*")) {
      std::size_t end = s.find("*/", i + 2);
      copyTo(end == std::string_view::npos ? s.size() : end + 2);
    } else if (!named && c == '?') {
      auto next = bind(i, out);
      if (!next) return Fail(next.error());
      i = *next;
    } else if (named && c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      // Both colons are consumed, so `::name` comes out as the text `:name` and is not looked up.
      out.push_back(':');
      i += 2;
    } else if (named && c == ':' && i + 1 < s.size() && nameChar(s[i + 1])) {
      auto next = bind(i, out);
      if (!next) return Fail(next.error());
      i = *next;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

Result<std::string> Literal(const SqlValue& value, const Quoting& quoting) {
  struct Visitor {
    const EscapeFunc& escape;
    Result<std::string> operator()(std::nullptr_t) const { return std::string("NULL"); }
    Result<std::string> operator()(const std::string& v) const {
      auto text = escape(v);
      if (!text) return Fail(text.error());
      return "'" + *text + "'";
    }
    Result<std::string> operator()(std::int64_t v) const { return fmt::format("{}", v); }
    Result<std::string> operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    Result<std::string> operator()(double v) const {
      if (!std::isfinite(v)) return Fail(Errorf("sql: {} has no SQL literal", v));
      return fmt::format("{}", v);
    }
    Result<std::string> operator()(bool v) const { return std::string(v ? "1" : "0"); }
    Result<std::string> operator()(const SqlTime& v) const {
      using namespace std::chrono;
      // Rounds down, not toward zero, so a time before 1970 keeps a time of day from 0 up: one
      // second before the epoch is 1969-12-31 plus 86,399 seconds.
      const auto day = floor<days>(v);
      const year_month_day ymd{day};
      const auto us = duration_cast<microseconds>(v - day).count();
      const int y = static_cast<int>(ymd.year());
      if (y < 0 || y > 9999) return Fail(Errorf("sql: the year {} has no SQL literal", y));
      // For 3,723,000,004 microseconds the divisions give 1, 2, 3 and 4: 01:02:03.000004.
      return fmt::format("'{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}'", y, static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()), us / 3'600'000'000LL, us / 60'000'000LL % 60,
                         us / 1'000'000 % 60, us % 1'000'000);
    }
  };
  return std::visit(Visitor{quoting.escape}, value);
}

Result<std::string> BindPositional(std::string_view statement, const SqlArgs& args, const Quoting& quoting) {
  std::size_t used = 0;
  auto bindNext = [&](std::size_t at, std::string& text) -> Result<std::size_t> {
    if (used < args.size()) {
      auto lit = Literal(args[used], quoting);
      if (!lit) return Fail(lit.error());
      text += *lit;
    }
    // Counts on past the last value, so the error names the real number of placeholders: two marks
    // and one value report 2 and 1.
    ++used;
    return at + 1;
  };
  auto out = walk(statement, false, quoting.backslash_escapes, bindNext);
  if (!out) return out;
  if (used != args.size()) {
    return Fail(Errorf("sql: the statement has {} placeholders but {} values were given", used, args.size()));
  }
  return out;
}

Result<std::string> BindNamed(std::string_view statement, const NamedArgs& args, const Quoting& quoting) {
  auto bindName = [&](std::size_t at, std::string& text) -> Result<std::size_t> {
    // `at` is the colon, and walk has seen a name character after it, so the name is not empty: in
    // `id=:id`, at is 3 and end is 6.
    std::size_t end = at + 1;
    while (end < statement.size() && nameChar(statement[end])) ++end;
    std::string_view name = statement.substr(at + 1, end - at - 1);
    auto it = args.find(name);
    if (it == args.end()) return Fail(Errorf("sql: could not find the name {} in the named parameters", name));
    auto lit = Literal(it->second, quoting);
    if (!lit) return Fail(lit.error());
    text += *lit;
    return end;
  };
  // Values that no placeholder names are not reported, and one name may occur many times.
  return walk(statement, true, quoting.backslash_escapes, bindName);
}

}  // namespace rigkit::dravin::sql
