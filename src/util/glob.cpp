#include "util/glob.h"

#include <algorithm>
#include <vector>

namespace rigkit::util {
namespace {

// Patterns come from the command line; this bounds what braces can expand
// to, in alternatives and in the tokens of all of them together (what
// matching a text costs, and the memory the expansion takes).
constexpr std::size_t kMaxAlternatives = 4096;
constexpr std::size_t kMaxTokens = std::size_t{1} << 16;

std::vector<char32_t> decodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc >> 6) != 0x2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      // An invalid byte stands for itself, outside the code-point range.
      out.push_back(0x110000 + c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

struct Range {
  char32_t lo, hi;
};

struct Token {
  enum Kind { Literal, Any, Star, Class } kind;
  char32_t ch = 0;
  bool negated = false;
  std::vector<Range> ranges;
};

using Seq = std::vector<Token>;

}  // namespace

struct Glob::Impl {
  std::vector<Seq> alternatives;
};

namespace {

class Parser {
 public:
  explicit Parser(std::vector<char32_t> p) : p_(std::move(p)) {}

  Result<std::vector<Seq>> Parse() {
    auto alts = parseSeq(false);
    if (!alts) return alts;
    if (pos_ < p_.size()) return Fail(Errorf("unexpected '{}' in pattern", static_cast<char>(p_[pos_])));
    return alts;
  }

 private:
  // A run of tokens up to the end, or (inside braces) up to ',' or '}'.
  // Braces multiply the alternatives of what came before them.
  Result<std::vector<Seq>> parseSeq(bool inBraces) {
    std::vector<Seq> alts{Seq{}};
    std::size_t tokens = 0;  // in all of alts
    auto append = [&alts, &tokens](const Token& t) {
      for (auto& a : alts) a.push_back(t);
      tokens += alts.size();
    };
    while (pos_ < p_.size()) {
      char32_t c = p_[pos_];
      if (inBraces && (c == ',' || c == '}')) break;
      ++pos_;
      switch (c) {
        case '*':
          append(Token{Token::Star});
          break;
        case '?':
          append(Token{Token::Any});
          break;
        case '\\':
          if (pos_ >= p_.size()) return Fail(Error("unexpected end of pattern after '\\'"));
          append(Token{Token::Literal, p_[pos_++]});
          break;
        case '[': {
          auto t = parseClass();
          if (!t) return Fail(t.error());
          append(*t);
          break;
        }
        case '{': {
          std::vector<Seq> choices;
          for (;;) {
            auto inner = parseSeq(true);
            if (!inner) return inner;
            choices.insert(choices.end(), inner->begin(), inner->end());
            if (pos_ >= p_.size()) return Fail(Error("unclosed '{' in pattern"));
            if (p_[pos_++] == '}') break;
          }
          std::size_t choiceTokens = 0;
          for (const auto& ch : choices) choiceTokens += ch.size();
          if (alts.size() * choices.size() > kMaxAlternatives ||
              tokens * choices.size() + choiceTokens * alts.size() > kMaxTokens) {
            return Fail(Error("pattern has too many alternatives"));
          }
          tokens = tokens * choices.size() + choiceTokens * alts.size();
          std::vector<Seq> next;
          for (const auto& a : alts) {
            for (const auto& ch : choices) {
              Seq s = a;
              s.insert(s.end(), ch.begin(), ch.end());
              next.push_back(std::move(s));
            }
          }
          alts = std::move(next);
          break;
        }
        default:
          append(Token{Token::Literal, c});
      }
      if (tokens > kMaxTokens) return Fail(Error("pattern has too many alternatives"));
    }
    return alts;
  }

  Result<Token> parseClass() {
    Token t{Token::Class};
    if (pos_ < p_.size() && p_[pos_] == '!') {
      t.negated = true;
      ++pos_;
    }
    auto next = [this]() -> Result<char32_t> {
      if (pos_ >= p_.size()) return Fail(Error("unclosed '[' in pattern"));
      char32_t c = p_[pos_++];
      if (c == '\\') {
        if (pos_ >= p_.size()) return Fail(Error("unclosed '[' in pattern"));
        c = p_[pos_++];
      }
      return c;
    };
    for (;;) {
      if (pos_ >= p_.size()) return Fail(Error("unclosed '[' in pattern"));
      if (p_[pos_] == ']') {
        ++pos_;
        break;
      }
      auto lo = next();
      if (!lo) return Fail(lo.error());
      char32_t hi = *lo;
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        auto h = next();
        if (!h) return Fail(h.error());
        hi = *h;
        if (hi < *lo) return Fail(Error("invalid range in '[' of pattern"));
      }
      t.ranges.push_back({*lo, hi});
    }
    if (t.ranges.empty()) return Fail(Error("empty '[]' in pattern"));
    return t;
  }

  std::vector<char32_t> p_;
  std::size_t pos_ = 0;
};

bool tokenMatches(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::Literal:
      return t.ch == c;
    case Token::Any:
      return true;
    case Token::Class: {
      bool in = false;
      for (const auto& r : t.ranges) in = in || (c >= r.lo && c <= r.hi);
      return in != t.negated;
    }
    case Token::Star:
      break;
  }
  return false;
}

// Classic wildcard matching with one row of state: linear memory, no
// backtracking blow-up on patterns like "*a*a*a*b". Only the span of live
// cells is walked, so an alternative that stops matching costs nothing more,
// and a literal run costs one cell per token: with thousands of brace
// alternatives, a text is matched in about the time of its shared prefix.
bool matchSeq(const Seq& p, const std::vector<char32_t>& s) {
  const std::size_t n = s.size();
  std::vector<char> row(n + 1, 0), next(n + 1, 0);  // next stays all zero between tokens
  row[0] = 1;
  std::size_t lo = 0, hi = 0;  // row's live cells lie in [lo, hi]
  for (const auto& t : p) {
    if (t.kind == Token::Star) {
      // lo is live, so every cell from it on is reachable.
      std::fill(row.begin() + static_cast<std::ptrdiff_t>(lo), row.end(), 1);
      hi = n;
      continue;
    }
    std::size_t nlo = n + 1, nhi = 0;
    for (std::size_t j = lo; j <= hi && j < n; ++j) {
      if (row[j] && tokenMatches(t, s[j])) {
        next[j + 1] = 1;
        nlo = std::min(nlo, j + 1);
        nhi = j + 1;
      }
    }
    std::fill(row.begin() + static_cast<std::ptrdiff_t>(lo), row.begin() + static_cast<std::ptrdiff_t>(hi) + 1, 0);
    if (nlo > nhi) return false;
    row.swap(next);
    lo = nlo;
    hi = nhi;
  }
  return row[n] != 0;
}

}  // namespace

Result<Glob> Glob::Compile(std::string_view pattern) {
  Parser parser(decodeUtf8(pattern));
  auto alts = parser.Parse();
  if (!alts) return Fail(alts.error());
  Glob g;
  g.pattern_ = std::string(pattern);
  auto impl = std::make_shared<Impl>();
  impl->alternatives = std::move(*alts);
  g.impl_ = std::move(impl);
  return g;
}

bool Glob::Match(std::string_view text) const {
  if (!impl_) return false;
  auto s = decodeUtf8(text);
  for (const auto& a : impl_->alternatives) {
    if (matchSeq(a, s)) return true;
  }
  return false;
}

}  // namespace rigkit::util
