#include "io/secret_mask.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "io/sensitive_filter.h"

namespace rigkit::io {
namespace {

constexpr std::string_view kCustomerKey = "x-amz-server-side-encryption-customer-key";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isWordChar(char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '$'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `word` (lower case) stands at `at`, in any letter case.
bool keywordAt(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool isHexDigit(char c) { return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// Whether an escape of an escaped text ends just before `at`: "\n", "\t"
// and their kin, or a code point written "\u000a".
bool escapeBefore(std::string_view text, std::size_t at) {
  if (at >= 2 && text[at - 2] == '\\' && isLetter(text[at - 1])) return true;
  if (at < 6 || text[at - 6] != '\\' || text[at - 5] != 'u') return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at - 4), text.begin() + static_cast<std::ptrdiff_t>(at),
                     isHexDigit);
}

// Whether `word` stands at `at` as a word of its own, not as a part of a
// longer name. A word character before it still counts as a border when it
// ends an escape: an escaped text writes a line break or a tab as "\n",
// "\t" or "\u000a", and a statement quoted so must not lose its masking.
bool wordAt(std::string_view text, std::size_t at, std::string_view word) {
  if (!keywordAt(text, at, word)) return false;
  if (at > 0 && isWordChar(text[at - 1]) && !escapeBefore(text, at)) return false;
  const std::size_t end = at + word.size();
  return end == text.size() || !isWordChar(text[end]);
}

std::size_t lineEnd(std::string_view text, std::size_t at) {
  const std::size_t nl = text.find('\n', std::min(at, text.size()));
  return nl == std::string_view::npos ? text.size() : nl;
}

// The end of the statement that holds `at`: the end of the first line from
// there whose last non-blank character is ";", or the end of the text; and
// the last position from which the same end is found (that ";").
struct StatementEnd {
  std::size_t end, lastFrom;
};

StatementEnd statementEnd(std::string_view text, std::size_t at) {
  for (std::size_t line = at; line < text.size();) {
    std::size_t end = lineEnd(text, line);
    std::size_t last = end;
    while (last > line && isBlank(text[last - 1])) --last;
    if (last > line && text[last - 1] == ';') return StatementEnd{end, last - 1};
    line = end + 1;
  }
  return StatementEnd{text.size(), text.size()};
}

// A date written year-month-day at `at`.
bool dateAt(std::string_view text, std::size_t at) {
  if (at + 10 > text.size()) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = text[at + i];
    if ((i == 4 || i == 7) ? c != '-' : !isDigit(c)) return false;
  }
  return true;
}

// The header that opens an entry of a server log: a number, a blank and a
// date, as the trace log writes it, or a date, as the command log does.
bool entryHeaderAt(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i > at && i < text.size() && text[i] == ' ' && dateAt(text, i + 1)) return true;
  return dateAt(text, at);
}

// A time of day written hours:minutes:seconds at `at`.
bool timeAt(std::string_view text, std::size_t at) {
  if (at + 8 > text.size()) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = text[at + i];
    if ((i == 2 || i == 5) ? c != ':' : !isDigit(c)) return false;
  }
  return true;
}

// The entry header as the logs' writers put it down: the time of day
// follows its date after one blank. Only such a line ends a literal that a
// line break left open, so a date at the start of a line of a statement's
// own (a password or a key written over lines) goes on the literal, while
// every entry the writers begin still stops it.
bool writtenHeaderAt(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i > at && i < text.size() && text[i] == ' ' && dateAt(text, i + 1)) {
    i += 11;
  } else if (dateAt(text, at)) {
    i = at + 10;
  } else {
    return false;
  }
  return i < text.size() && text[i] == ' ' && timeAt(text, i + 1);
}

}  // namespace

std::size_t FirstLogEntry(std::string_view text) {
  for (std::size_t line = 0; line < text.size(); line = lineEnd(text, line) + 1) {
    if (entryHeaderAt(text, line)) return line;
  }
  return text.size();
}

namespace {

// Where the text may reach from a position in its mode: a literal closes
// before it or ends there, and blanks are skipped up to it. The text is read
// left to right, so the end found (of a line, a statement or up to the next
// entry header) is kept for the positions that share it: a long line, a long
// statement or a log without headers costs one scan, not one per keyword.
class Reach {
 public:
  Reach(std::string_view text, MaskMode mode) : text_(text), mode_(mode) {}

  std::string_view Text() const { return text_; }
  MaskMode Mode() const { return mode_; }

  std::size_t From(std::size_t at) const {
    switch (mode_) {
      case MaskMode::Statement:
        break;
      case MaskMode::Lines:
        if (scannedFrom_ <= at && at <= headerBreak_) return headerBreak_;
        scannedFrom_ = at;
        headerBreak_ = lineEnd(text_, at);
        return headerBreak_;
      case MaskMode::Log:
        return std::min(nextHeaderBreak(at), at + std::min(kLogEntryReach, text_.size() - std::min(at, text_.size())));
      case MaskMode::Dump:
        if (scannedFrom_ <= at && at <= lastFrom_) return headerBreak_;
        {
          const StatementEnd found = statementEnd(text_, at);
          scannedFrom_ = at;
          headerBreak_ = found.end;
          lastFrom_ = found.lastFrom;
        }
        return headerBreak_;
    }
    return text_.size();
  }

  // The first "*/" and the first line break at or after `at`, or npos. The
  // text is read left to right, so the one found is kept for the positions
  // before it: a comment that never closes, or a long line of comments,
  // costs one scan, however many keywords it follows.
  std::size_t CommentClose(std::size_t at) const { return close_.Find(text_, at); }
  std::size_t LineBreak(std::size_t at) const { return break_.Find(text_, at); }

 private:
  // The first line break at or after `at` that a written entry header
  // follows, or the end of the text.
  std::size_t nextHeaderBreak(std::size_t at) const {
    if (scannedFrom_ <= at && at <= headerBreak_) return headerBreak_;
    std::size_t nl = text_.find('\n', std::min(at, text_.size()));
    while (nl != std::string_view::npos && !writtenHeaderAt(text_, nl + 1)) nl = text_.find('\n', nl + 1);
    scannedFrom_ = at;
    headerBreak_ = nl == std::string_view::npos ? text_.size() : nl;
    return headerBreak_;
  }

  std::string_view text_;
  MaskMode mode_;
  // The end last found (headerBreak_) and the positions it holds for.
  mutable std::size_t scannedFrom_ = std::string_view::npos, headerBreak_ = 0, lastFrom_ = 0;
  struct Found {
    std::string_view needle;
    std::size_t from = std::string_view::npos, at = std::string_view::npos;
    std::size_t Find(std::string_view text, std::size_t pos) {
      if (from > pos || (at != std::string_view::npos && at < pos)) {
        from = pos;
        at = text.find(needle, pos);
      }
      return at;
    }
  };
  mutable Found close_{"*/"}, break_{"\n"};
};

// Whether a literal cut short is followed by text that others read (a
// checker looks for its findings on the same line).
bool keepsTextAfterCut(const Reach& r) { return r.Mode() == MaskMode::Lines || r.Mode() == MaskMode::Log; }

std::size_t skipBlanksOnly(const Reach& r, std::size_t at) {
  const std::string_view text = r.Text();
  const std::size_t limit = r.From(at);
  while (at < limit && isBlank(text[at])) ++at;
  return at;
}

// The blanks and the comments between two words of a statement, within
// the reach: a comment stands between words as a blank does, so
// "IDENTIFIED BY /*x*/ 'pw'" gives its password to the server all the same.
// A comment that does not close within the reach is no gap: what follows is
// its text, not a value. The opener of a versioned comment ("/*!80000") is
// a gap of its own, since the server runs what it holds, the closer being
// left behind the value.
std::size_t skipBlanks(const Reach& r, std::size_t at) {
  const std::string_view text = r.Text();
  for (;;) {
    at = skipBlanksOnly(r, at);
    const std::size_t limit = r.From(at);
    if (at + 1 < limit && text[at] == '/' && text[at + 1] == '*') {
      if (at + 2 < limit && text[at + 2] == '!') {
        at += 3;
        while (at < limit && isDigit(text[at])) ++at;
        continue;
      }
      const std::size_t close = r.CommentClose(at + 2);
      if (close == std::string_view::npos || close + 2 > limit) return at;
      at = close + 2;
      continue;
    }
    const bool dashes = at + 2 < limit && text[at] == '-' && text[at + 1] == '-' && isBlank(text[at + 2]);
    if (dashes || (at < limit && text[at] == '#')) {
      at = std::min(std::min(r.LineBreak(at), text.size()), limit);
      continue;
    }
    return at;
  }
}

struct Span {
  std::size_t begin, end;
};

// The contents of the quoted literal that opens at `at`: [begin, end), end
// before the closing quote or, when it does not close within the mode's
// reach, at the end of that reach.
struct Literal {
  std::size_t begin, end;
  bool closed;
  char quote;
};

std::optional<Literal> literalAt(const Reach& r, std::size_t at) {
  const std::string_view text = r.Text();
  if (at >= text.size() || (text[at] != '\'' && text[at] != '"')) return std::nullopt;
  const char q = text[at];
  const std::size_t limit = r.From(at);
  std::size_t i = at + 1;
  while (i < limit) {
    if (text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] == q) {
      if (i + 1 < limit && text[i + 1] == q) {
        i += 2;
        continue;
      }
      return Literal{at + 1, i, true, q};
    }
    ++i;
  }
  return Literal{at + 1, std::min(limit, text.size()), false, q};
}

// Where a value that a cut left open ends: at its first blank or its
// line's end. The armour lines of a PEM key ("-----BEGIN PRIVATE
// KEY-----") hold blanks of their own and do not end it.
std::size_t cutValueEnd(std::string_view text, std::size_t at, std::size_t limit) {
  std::size_t i = at;
  while (i < limit && !isBlank(text[i])) {
    if (text.substr(i, 11) == "-----BEGIN " || text.substr(i, 9) == "-----END ") {
      const std::size_t close = text.substr(0, limit).find("-----", i + 5);
      const std::size_t stop = std::min(lineEnd(text, i), limit);
      i = close == std::string_view::npos || close > stop ? stop : close + 5;
      continue;
    }
    ++i;
  }
  return i;
}

// The closing `delim` of a JSON string whose contents begin at `at`, before
// `limit`; a string of a literal cut short must close on its own line.
std::optional<std::size_t> stringEnd(std::string_view text, std::size_t at, std::size_t limit, std::string_view delim,
                                     bool lineBound) {
  for (std::size_t j = at; j < limit;) {
    if (lineBound && text[j] == '\n') return std::nullopt;
    if (text.substr(j, delim.size()) == delim) return j;
    j += text[j] == '\\' ? 2 : 1;
  }
  return std::nullopt;
}

// The JSON strings inside a literal are quoted with plain double quotes, or
// with backslash-escaped ones when the literal itself is double-quoted.
std::string_view innerQuote(const Literal& lit) { return lit.quote == '"' ? "\\\"" : "\""; }

// The values of the customer key inside the literal, whose key and value
// may be quoted plainly or with backslash-escaped quotes, or be bare. In a
// text of lines a quoted value ends on its line: a JSON string holds no
// line break, so one that does not close there was cut, whatever quote of
// the log's own words seems to close the literal later; `cut` tells so.
std::vector<Span> customerKeyValues(const Reach& r, const Literal& lit, bool& cut) {
  const std::string_view text = r.Text();
  const bool cutInLines = keepsTextAfterCut(r);
  cut = false;
  std::vector<Span> out;
  for (std::size_t at = lit.begin; at + kCustomerKey.size() <= lit.end; ++at) {
    if (!keywordAt(text, at, kCustomerKey)) continue;
    std::size_t i = at + kCustomerKey.size();
    auto skip = [&](auto pred) {
      while (i < lit.end && pred(text[i])) ++i;
    };
    skip([](char c) { return c == '"' || c == '\\' || c == '\''; });
    skip(isBlank);
    if (i >= lit.end || text[i] != ':') continue;
    ++i;
    skip(isBlank);
    std::string_view opener;
    if (text.substr(i, 2) == "\\\"") {
      opener = "\\\"";
    } else if (i < lit.end && text[i] == '"') {
      opener = "\"";
    }
    const std::size_t begin = i + opener.size();
    std::size_t end = begin;
    if (opener.empty()) {
      while (end < lit.end && !isBlank(text[end]) && text[end] != ',' && text[end] != '}') ++end;
    } else if (auto close = stringEnd(text, begin, lit.end, opener, cutInLines)) {
      end = *close;
    } else {
      cut = cutInLines;
      end = cutInLines ? cutValueEnd(text, begin, lit.end) : lit.end;
    }
    end = std::min(end, lit.end);
    out.push_back(Span{begin, end});
    at = std::max(at, end);
  }
  return out;
}

// The values inside the JSON object of a literal: every string that is no
// key, and the string that a cut left open, up to where cutValueEnd puts
// its end. Reading stops there, or at the first character after a string
// that JSON does not allow, where the cut put the log's own words; `cut`
// tells whether it stopped so. A text that escapes its quotes once more (a
// JSON log line) writes the strings of a single-quoted literal with
// backslash-escaped quotes too. None when the literal holds no object, or
// none whose strings could be read.
struct ObjectValues {
  std::vector<Span> spans;
  bool cut;
};

std::optional<ObjectValues> objectValues(std::string_view text, const Literal& lit) {
  std::string_view delim = innerQuote(lit);
  std::size_t pos = lit.begin;
  while (pos < lit.end && isBlank(text[pos])) ++pos;
  if (pos >= lit.end || text[pos] != '{') return std::nullopt;
  constexpr std::string_view kPunctuation = "{}[],:";
  ObjectValues out{{}, true};
  std::vector<Span>& spans = out.spans;
  bool read = false;  // a string was read
  while (pos < lit.end) {
    const char c = text[pos];
    if (!read && delim == "\"" && text.substr(pos, 2) == "\\\"") delim = "\\\"";
    if (text.substr(pos, delim.size()) == delim) {
      read = true;
      const std::size_t begin = pos + delim.size();
      auto close = stringEnd(text, begin, lit.end, delim, true);
      if (!close) {
        spans.push_back(Span{begin, cutValueEnd(text, begin, lit.end)});
        return out;
      }
      pos = *close + delim.size();
      std::size_t k = pos;
      while (k < lit.end && isBlank(text[k])) ++k;
      if (k >= lit.end || text[k] != ':') spans.push_back(Span{begin, *close});
      continue;
    }
    if (isBlank(c) || kPunctuation.find(c) != std::string_view::npos || isWordChar(c) || c == '.' || c == '+' ||
        c == '-') {
      ++pos;
      continue;
    }
    if (!read) return std::nullopt;
    return out;
  }
  out.cut = false;
  return out;
}

// What of a password literal is masked: all of it, but when a cut left it
// open in a text of lines, no more than its first line, and only up to
// the mark a log writes where it cut a statement short. A password may
// hold blanks, so a blank ends nothing here; what follows the mark is the
// log's own report (a failure the checkers read). A password may hold the
// mark's words too: only the line's last mark is surely the log's.
Span passwordSpan(const Reach& r, const Literal& lit) {
  static constexpr std::string_view kCutMark = " (truncated)";
  const std::string_view text = r.Text();
  if (lit.closed || !keepsTextAfterCut(r)) return Span{lit.begin, lit.end};
  const std::size_t end = std::min(lit.end, lineEnd(text, lit.begin));
  const std::size_t mark = text.substr(0, end).rfind(kCutMark);
  return Span{lit.begin, mark == std::string_view::npos || mark < lit.begin ? end : mark};
}

// The new password that a password clause gives: its literal, or none when
// the server makes it up (RANDOM PASSWORD); `after` is where the clause's
// own words end, and a REPLACE with the current password may follow there.
struct NewPassword {
  std::optional<Literal> literal;
  std::size_t after;
};

// RANDOM PASSWORD (or, with `second` "", RANDOM alone) at `at`: where it ends.
std::optional<std::size_t> randomAt(const Reach& r, std::size_t at, std::string_view second) {
  const std::string_view text = r.Text();
  if (!wordAt(text, at, "random")) return std::nullopt;
  if (second.empty()) return at + 6;
  const std::size_t k = skipBlanks(r, at + 6);
  if (k == at + 6 || !wordAt(text, k, second)) return std::nullopt;
  return k + second.size();
}

// The value after IDENTIFIED at `at`: BY, BY PASSWORD, WITH <plugin> BY
// or WITH <plugin> AS, then the literal; or BY RANDOM PASSWORD.
std::optional<NewPassword> identifiedValue(const Reach& r, std::size_t at) {
  const std::string_view text = r.Text();
  std::size_t j = skipBlanks(r, at + 10);
  if (j == at + 10) return std::nullopt;
  std::size_t value = std::string_view::npos;
  bool by = false;
  if (wordAt(text, j, "by")) {
    value = j + 2;
    by = true;
  } else if (wordAt(text, j, "with")) {
    std::size_t k = skipBlanks(r, j + 4);
    if (k == j + 4 || k >= text.size()) return std::nullopt;
    // The plugin: a name, quoted or not.
    if (auto quoted = literalAt(r, k)) {
      if (!quoted->closed) return std::nullopt;
      k = quoted->end + 1;
    } else if (text[k] == '`') {
      const std::size_t close = text.find('`', k + 1);
      if (close == std::string_view::npos || close >= r.From(k)) return std::nullopt;
      k = close + 1;
    } else {
      const std::size_t start = k;
      while (k < text.size() && isWordChar(text[k])) ++k;
      if (k == start) return std::nullopt;
    }
    const std::size_t m = skipBlanks(r, k);
    if (m == k || !(wordAt(text, m, "by") || wordAt(text, m, "as"))) return std::nullopt;
    value = m + 2;
    by = wordAt(text, m, "by");
  } else {
    return std::nullopt;
  }
  std::size_t v = skipBlanks(r, value);
  if (by && v > value) {
    if (auto random = randomAt(r, v, "password")) return NewPassword{std::nullopt, *random};
  }
  if (wordAt(text, v, "password")) {
    const std::size_t after = skipBlanks(r, v + 8);
    if (after > v + 8) v = after;
  }
  auto literal = literalAt(r, v);
  if (!literal) return std::nullopt;
  return NewPassword{literal, literal->end + 1};
}

// Where the account name that opens at `at` ends: a user name, and
// "@" with a host name after it, each quoted, back-quoted or bare, or
// CURRENT_USER() (with or without its parentheses). None when there is no
// such name.
std::optional<std::size_t> accountEnd(const Reach& r, std::size_t at) {
  const std::string_view text = r.Text();
  const std::size_t limit = r.From(at);
  auto part = [&](std::size_t k) -> std::optional<std::size_t> {
    if (k >= limit) return std::nullopt;
    if (auto quoted = literalAt(r, k)) {
      if (!quoted->closed) return std::nullopt;
      return quoted->end + 1;
    }
    if (text[k] == '`') {
      const std::size_t close = text.substr(0, limit).find('`', k + 1);
      if (close == std::string_view::npos) return std::nullopt;
      return close + 1;
    }
    std::size_t e = k;
    while (e < limit && (isWordChar(text[e]) || text[e] == '.' || text[e] == '-' || text[e] == '%')) ++e;
    if (e == k) return std::nullopt;
    if (text.substr(e, 2) == "()") e += 2;
    return e;
  };
  auto user = part(at);
  if (!user) return std::nullopt;
  const std::size_t a = skipBlanks(r, *user);
  if (a >= text.size() || text[a] != '@') return user;
  return part(skipBlanks(r, a + 1));
}

// The value that SET PASSWORD [FOR <account>] gives, where "set" stands at
// `at`: the literal after "=", or TO RANDOM; none when "=" is followed by
// anything else (PASSWORD(...) is masked on its own). The words are read as
// the statement has them, so that text without "=" costs no more than
// those words.
std::optional<NewPassword> setPasswordValue(const Reach& r, std::size_t at) {
  const std::string_view text = r.Text();
  const std::size_t p = skipBlanks(r, at + 3);
  if (p == at + 3 || !wordAt(text, p, "password")) return std::nullopt;
  std::size_t j = skipBlanks(r, p + 8);
  if (wordAt(text, j, "for")) {
    const std::size_t k = skipBlanks(r, j + 3);
    if (k == j + 3) return std::nullopt;
    auto account = accountEnd(r, k);
    if (!account) return std::nullopt;
    j = skipBlanks(r, *account);
  }
  if (wordAt(text, j, "to")) {
    const std::size_t k = skipBlanks(r, j + 2);
    if (k == j + 2) return std::nullopt;
    auto random = randomAt(r, k, "");
    if (!random) return std::nullopt;
    return NewPassword{std::nullopt, *random};
  }
  if (j >= text.size() || text[j] != '=') return std::nullopt;
  auto literal = literalAt(r, skipBlanks(r, j + 1));
  if (!literal) return std::nullopt;
  return NewPassword{literal, literal->end + 1};
}

// The current password that a change of password names, REPLACE and its
// literal, when they follow the new password's clause that ends at `at`.
std::optional<Literal> replacedLiteral(const Reach& r, std::size_t at) {
  const std::string_view text = r.Text();
  const std::size_t j = skipBlanks(r, at);
  if (!wordAt(text, j, "replace")) return std::nullopt;
  return literalAt(r, skipBlanks(r, j + 7));
}

// The literal inside PASSWORD(...) or OLD_PASSWORD(...) whose name stands
// at `at` and is `length` long.
std::optional<Literal> passwordCallLiteral(const Reach& r, std::size_t at, std::size_t length) {
  const std::string_view text = r.Text();
  const std::size_t open = skipBlanks(r, at + length);
  if (open >= text.size() || text[open] != '(') return std::nullopt;
  return literalAt(r, skipBlanks(r, open + 1));
}

// The statement and option secrets, in one left-to-right pass.
std::string maskKeywords(std::string_view text, MaskMode mode, std::vector<std::string>* found) {
  const Reach r(text, mode);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto maskSpan = [&](Span s) {
    out.append(text.substr(i, s.begin - i));
    out += kMask;
    if (found && s.end > s.begin) found->emplace_back(text.substr(s.begin, s.end - s.begin));
    i = s.end;
  };
  // Masks each span and copies the literal's remaining text; a literal cut
  // short is read on from its last secret, so that the text after the cut
  // is masked on its own.
  auto maskInside = [&](const Literal& lit, const std::vector<Span>& spans, bool cut) {
    for (const Span& s : spans) maskSpan(s);
    if (!cut) {
      out.append(text.substr(i, lit.end - i));
      i = lit.end;
    } else if (spans.empty()) {
      out.append(text.substr(i, lit.begin - i));
      i = lit.begin;
    }
  };
  // Masks the new password and the current one that REPLACE names after
  // it; whether anything was masked. A new password cut short ends the
  // text its clause could reach, so nothing after it is read as its REPLACE.
  auto maskNewPassword = [&](const NewPassword& value) {
    bool masked = false;
    if (value.literal) {
      maskSpan(passwordSpan(r, *value.literal));
      masked = true;
      if (!value.literal->closed) return true;
    }
    if (auto current = replacedLiteral(r, value.after)) {
      maskSpan(passwordSpan(r, *current));
      masked = true;
    }
    return masked;
  };
  while (i < text.size()) {
    const char c = lower(text[i]);
    if (c == 'c' && wordAt(text, i, "credentials")) {
      if (auto lit = literalAt(r, skipBlanks(r, i + 11))) {
        // In a text of lines, an object that its literal's closing quote
        // does not end was cut: that quote is one of the log's own words.
        std::optional<ObjectValues> values;
        if (keepsTextAfterCut(r)) values = objectValues(text, *lit);
        if (!keepsTextAfterCut(r) || (lit->closed && (!values || !values->cut))) {
          maskSpan(Span{lit->begin, lit->end});
        } else if (values) {
          maskInside(*lit, values->spans, true);
        } else {
          maskSpan(passwordSpan(r, *lit));
        }
        continue;
      }
    } else if (c == 'c' && wordAt(text, i, "config")) {
      if (auto lit = literalAt(r, skipBlanks(r, i + 6))) {
        bool cut = false;
        const std::vector<Span> values = customerKeyValues(r, *lit, cut);
        maskInside(*lit, values, cut || !lit->closed);
        continue;
      }
    } else if (c == 'i' && wordAt(text, i, "identified")) {
      if (auto value = identifiedValue(r, i)) {
        if (maskNewPassword(*value)) continue;
      }
    } else if (c == 's' && wordAt(text, i, "set")) {
      if (auto value = setPasswordValue(r, i)) {
        if (maskNewPassword(*value)) continue;
      }
    } else if ((c == 'p' && wordAt(text, i, "password")) || (c == 'o' && wordAt(text, i, "old_password"))) {
      if (auto lit = passwordCallLiteral(r, i, c == 'p' ? 8 : 12)) {
        maskSpan(passwordSpan(r, *lit));
        continue;
      }
    } else if (c == '-' && keywordAt(text, i, "--password")) {
      std::size_t v = i + 10;
      std::size_t begin = std::string_view::npos;
      if (v < text.size() && text[v] == '=') {
        begin = v + 1;
      } else if (v < text.size() && isBlank(text[v])) {
        begin = skipBlanksOnly(r, v);
      }
      if (begin != std::string_view::npos && begin < text.size() && !isBlank(text[begin])) {
        std::size_t end = begin;
        while (end < text.size() && !isBlank(text[end])) ++end;
        maskSpan(Span{begin, end});
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

// The password of user:password@host inside each blank-free word.
std::string maskAddresses(std::string_view text, std::vector<std::string>* found) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (isBlank(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !isBlank(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    // The authority: after "scheme://" when there is one, up to the next "/".
    std::size_t start = 0;
    if (auto scheme = word.find("://"); scheme != std::string_view::npos) start = scheme + 3;
    std::size_t stop = word.find('/', start);
    if (stop == std::string_view::npos) stop = word.size();
    std::size_t at = word.substr(0, stop).rfind('@');
    std::size_t colon = at == std::string_view::npos || at < start ? std::string_view::npos
                                                                   : word.substr(0, at).find(':', start);
    if (colon != std::string_view::npos && colon + 1 < at) {
      out.append(word.substr(0, colon + 1));
      out += kMask;
      if (found) found->emplace_back(word.substr(colon + 1, at - colon - 1));
      out.append(word.substr(at));
    } else {
      out.append(word);
    }
    i = end;
  }
  return out;
}

// The programs that speak the MySQL protocol and read a password attached
// to -p.
constexpr std::string_view kSqlClients[] = {
    "mysql",         "mariadb",       "mysqldump",      "mysqladmin",     "mysqlimport",   "mysqlshow",
    "mysqlcheck",    "mysqlslap",     "mysqlpump",      "mysqlbinlog",    "mysql_upgrade", "mysqlsh",
    "mariadb-dump",  "mariadb-admin", "mariadb-import", "mariadb-show",   "mariadb-check", "mariadb-slap",
    "mariadb-binlog", "mariadb-upgrade", "mariadb-backup", "mariabackup",
};

constexpr std::string_view kQuotes = "'\"`";

bool isSqlClient(std::string_view word) {
  while (!word.empty() && (kQuotes.find(word.front()) != std::string_view::npos || word.front() == '(')) {
    word.remove_prefix(1);
  }
  while (!word.empty() && kQuotes.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return std::ranges::find(kSqlClients, word) != std::end(kSqlClients);
}

// Whether the word ends a command: a shell control operator, alone or at
// the word's end.
bool endsCommand(std::string_view word) {
  return !word.empty() && (word.back() == ';' || word.back() == '|' || word.back() == '&');
}

// The word with the value attached to -p masked, when it has one.
std::optional<std::string> attachedPassword(std::string_view word) {
  std::size_t at = 0;
  while (at < word.size() && kQuotes.find(word[at]) != std::string_view::npos) ++at;
  if (word.substr(at, 2) != "-p") return std::nullopt;
  std::size_t end = word.size();
  // A control operator at the word's end ends the command, not the value;
  // a word quoted whole keeps its closing quote.
  while (end > at + 2 && (word[end - 1] == ';' || word[end - 1] == '|' || word[end - 1] == '&')) --end;
  if (at > 0 && end > at + 2 && word[end - 1] == word[at - 1]) --end;
  if (end <= at + 2) return std::nullopt;
  std::string out(word.substr(0, at + 2));
  out += kMask;
  out.append(word.substr(end));
  return out;
}

// The end of the shell word that begins at `at` on the line, its quotes
// and backslash escapes followed: none when a quote does not close there.
std::optional<std::size_t> shellWordEnd(std::string_view line, std::size_t at) {
  char open = 0;
  for (std::size_t i = at; i < line.size(); ++i) {
    const char c = line[i];
    if (open != 0) {
      if (c == '\\' && open == '"') {
        ++i;
      } else if (c == open) {
        open = 0;
      }
    } else if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      open = c;
    } else if (isBlank(c)) {
      return i;
    }
  }
  if (open != 0) return std::nullopt;
  return line.size();
}

// The attached -p values of the SQL clients on each line.
std::string maskClientLines(std::string_view text, std::vector<std::string>* found) {
  if (text.find("-p") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t end = lineEnd(text, line);
    const std::string_view l = text.substr(line, end - line);
    if (l.find("-p") == std::string_view::npos) {
      out.append(l);
    } else {
      std::vector<std::string_view> words;
      for (std::size_t i = 0; i < l.size();) {
        while (i < l.size() && isBlank(l[i])) ++i;
        std::size_t j = i;
        while (j < l.size() && !isBlank(l[j])) ++j;
        // A -p value with a blank quoted or escaped by a shell is one word
        // up to where its quote closes on the line.
        const std::size_t k = i < l.size() && (l[i] == '\'' || l[i] == '"') ? i + 1 : i;
        if (j > i && l.substr(k, 2) == "-p") {
          if (auto wordEnd = shellWordEnd(l, i); wordEnd && *wordEnd > j) j = *wordEnd;
        }
        if (j > i) words.push_back(l.substr(i, j - i));
        i = j;
      }
      const std::vector<std::string> masked = MaskClientPasswords(words);
      std::size_t copied = 0;
      for (std::size_t w = 0; w < words.size(); ++w) {
        const std::size_t begin = static_cast<std::size_t>(words[w].data() - l.data());
        out.append(l.substr(copied, begin - copied));
        out += masked[w];
        if (found && masked[w] != words[w]) {
          // The mask stands where the value stood, between the word's own
          // beginning and end.
          const std::size_t from = masked[w].find(kMask);
          const std::size_t kept = masked[w].size() - from - kMask.size();
          found->emplace_back(words[w].substr(from, words[w].size() - from - kept));
        }
        copied = begin + words[w].size();
      }
      out.append(l.substr(copied));
    }
    if (end < text.size()) out += '\n';
    line = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> MaskClientPasswords(const std::vector<std::string_view>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  bool client = false;
  for (std::string_view w : words) {
    std::optional<std::string> masked;
    if (client) masked = attachedPassword(w);
    out.push_back(masked ? std::move(*masked) : std::string(w));
    if (endsCommand(w)) {
      client = false;
    } else if (isSqlClient(w)) {
      client = true;
    }
  }
  return out;
}

std::string MaskSecrets(std::string_view text, MaskMode mode) {
  return maskClientLines(maskAddresses(maskKeywords(text, mode, nullptr), nullptr), nullptr);
}

std::vector<std::string> FindSecrets(std::string_view text, MaskMode mode) {
  std::vector<std::string> found;
  (void)maskClientLines(maskAddresses(maskKeywords(text, mode, &found), &found), &found);
  // A value the passes before masked shows as the mask itself in the next.
  std::erase_if(found, [](const std::string& s) { return s.find(kMask) != std::string::npos; });
  return found;
}

}  // namespace rigkit::io
