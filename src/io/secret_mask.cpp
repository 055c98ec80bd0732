#include "io/secret_mask.h"

#include <optional>

#include "io/sensitive_filter.h"

namespace rigkit::io {
namespace {

constexpr std::string_view kCustomerKey = "x-amz-server-side-encryption-customer-key";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `word` (lower case) stands at `at`, in any letter case.
bool keywordAt(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

std::size_t skipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// The contents of the quoted literal that opens at `at`: [begin, end), end
// before the closing quote (or the end of the text when it never closes).
struct Span {
  std::size_t begin, end;
};

std::optional<Span> literalAt(std::string_view text, std::size_t at) {
  if (at >= text.size() || (text[at] != '\'' && text[at] != '"')) return std::nullopt;
  const char q = text[at];
  std::size_t i = at + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] == q) {
      if (i + 1 < text.size() && text[i + 1] == q) {
        i += 2;
        continue;
      }
      return Span{at + 1, i};
    }
    ++i;
  }
  return Span{at + 1, text.size()};
}

// The value of the customer key inside [lit.begin, lit.end), where the key
// and its value may be quoted plainly or with backslash-escaped quotes.
std::optional<Span> customerKeyValue(std::string_view text, Span lit) {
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
    std::size_t begin = i + opener.size();
    std::size_t end = begin;
    if (opener.empty()) {
      while (end < lit.end && !isBlank(text[end]) && text[end] != ',' && text[end] != '}') ++end;
    } else if (opener == "\"") {
      while (end < lit.end && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    } else {
      auto close = text.substr(0, lit.end).find("\\\"", begin);
      end = close == std::string_view::npos ? lit.end : close;
    }
    return Span{begin, std::min(end, lit.end)};
  }
  return std::nullopt;
}

// The statement and option secrets, in one left-to-right pass.
std::string maskKeywords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto maskSpan = [&](Span s) {
    out.append(text.substr(i, s.begin - i));
    out += kMask;
    i = s.end;
  };
  while (i < text.size()) {
    const char c = lower(text[i]);
    if (c == 'c' && keywordAt(text, i, "credentials")) {
      if (auto lit = literalAt(text, skipBlanks(text, i + 11))) {
        maskSpan(*lit);
        continue;
      }
    } else if (c == 'c' && keywordAt(text, i, "config")) {
      if (auto lit = literalAt(text, skipBlanks(text, i + 6))) {
        if (auto value = customerKeyValue(text, *lit)) maskSpan(*value);
        // The rest of the literal is copied as it is.
        out.append(text.substr(i, lit->end - i));
        i = lit->end;
        continue;
      }
    } else if (c == 'i' && keywordAt(text, i, "identified")) {
      std::size_t by = skipBlanks(text, i + 10);
      if (by > i + 10 && keywordAt(text, by, "by")) {
        if (auto lit = literalAt(text, skipBlanks(text, by + 2))) {
          maskSpan(*lit);
          continue;
        }
      }
    } else if (c == '-' && keywordAt(text, i, "--password")) {
      std::size_t v = i + 10;
      std::size_t begin = std::string_view::npos;
      if (v < text.size() && text[v] == '=') {
        begin = v + 1;
      } else if (v < text.size() && isBlank(text[v])) {
        begin = skipBlanks(text, v);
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
std::string maskAddresses(std::string_view text) {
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
      out.append(word.substr(at));
    } else {
      out.append(word);
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string MaskSecrets(std::string_view text) { return maskAddresses(maskKeywords(text)); }

}  // namespace rigkit::io
