#include "util/shell_quote.h"

#include <algorithm>

namespace rigkit::util {
namespace {

bool isBareFirst(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '/' ||
         c == '@' || c == '.' || c == '_' || c == '-';
}

// A word that a shell reads as itself and a reader sees unambiguously.
bool isBareWord(std::string_view w) {
  if (w.empty() || !isBareFirst(w.front())) return false;
  for (char c : w) {
    if (!isBareFirst(c) && c != '=') return false;
  }
  return true;
}

// Bytes every login shell reads back unchanged between single quotes.
bool loginShellPlain(std::string_view w) {
  for (char ch : w) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '!' || c == 0x7f || (c < 0x20 && c != '\t')) return false;
  }
  return true;
}

std::string_view beforeNul(std::string_view w) {
  if (auto nul = w.find('\0'); nul != std::string_view::npos) return w.substr(0, nul);
  return w;
}

// Keeps only the absolute entries of PATH, so that neither the program nor
// what it runs is ever looked up in the working directory (the login
// user's home, where anyone who can write there could plant a `rm`): an
// empty entry and "." mean that directory, "bin" one under it. Globbing is
// off while the entries are split, so an entry with '*' stays one entry.
// With nothing absolute left PATH gets a fixed value instead of going: a
// shell without PATH falls back on its own default, and bash's ends in ".".
#define RIGKIT_PATH_FILTER                                                                                 \
  "o=$IFS; IFS=:; set -f; p=; for d in $PATH; do case $d in /*) p=$p${p:+:}$d;; esac; done; IFS=$o; set +f; " \
  "PATH=${p:-/usr/sbin:/usr/bin:/sbin:/bin}; export PATH; "

// The script of a command whose words every login shell reads back.
constexpr std::string_view kLoginShellPlain = RIGKIT_PATH_FILTER "exec \"$@\"";

// Turns each argument back with printf, fenced by a character on each side
// so that neither a leading '-' reaches printf as an option nor the command
// substitution drops trailing newlines; PATH is cleaned first, so that even
// a printf that is not built in comes from an absolute directory. Like the
// plain one the text holds no quote, backslash, newline or '!', so every
// login shell passes it on as it is.
constexpr std::string_view kLoginShellDecoder = RIGKIT_PATH_FILTER
    "for a do b=$(printf \"_${a}_\"); b=${b#_}; set -- \"$@\" \"${b%_}\"; shift; done; exec \"$@\"";

#undef RIGKIT_PATH_FILTER

}  // namespace

std::string LoginShellEscape(std::string_view word) {
  word = beforeNul(word);
  std::string out;
  out.reserve(word.size());
  for (char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%') {
      out += "%%";
    } else if ((c >= 0x20 && c != 0x7f && c != '\'' && c != '\\' && c != '!') || c == '\t') {
      // As a plain word does, a byte above ASCII (the bulk of a text in
      // most languages) goes as it is: written as four it could make a
      // command longer than one argument of the host's login shell holds.
      out += ch;
    } else {
      out += '\\';
      out += static_cast<char>('0' + ((c >> 6) & 7));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  return out;
}

std::optional<std::string> LoginShellUnescape(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '%') {
      if (i + 1 >= escaped.size() || escaped[i + 1] != '%') return std::nullopt;
      out += '%';
      ++i;
    } else if (c == '\\') {
      if (escaped.size() - i < 4) return std::nullopt;
      unsigned v = 0;
      for (std::size_t k = 1; k <= 3; ++k) {
        const char d = escaped[i + k];
        if (d < '0' || d > '7') return std::nullopt;
        v = v * 8 + static_cast<unsigned>(d - '0');
      }
      if (v > 0xff) return std::nullopt;
      out += static_cast<char>(v);
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

bool IsLoginShellDecoder(std::string_view word) { return word == ShellQuote(kLoginShellDecoder); }

namespace {

// The script word of a wrapper at `at`, when the words there are
// `exec /bin/sh -c <script> sh` and a program follows.
std::optional<std::string_view> wrapperScript(const std::vector<std::string>& words, std::size_t at) {
  if (words.size() - std::min(at, words.size()) < 6) return std::nullopt;
  if (words[at] != "exec" || words[at + 1] != "/bin/sh" || words[at + 2] != "-c" || words[at + 4] != "sh") {
    return std::nullopt;
  }
  return words[at + 3];
}

}  // namespace

std::size_t LoginShellWrapperWords(const std::vector<std::string>& words, std::size_t at) {
  auto script = wrapperScript(words, at);
  return script && *script == ShellQuote(kLoginShellPlain) ? 5 : 0;
}

std::size_t LoginShellDecoderWords(const std::vector<std::string>& words, std::size_t at) {
  auto script = wrapperScript(words, at);
  return script && IsLoginShellDecoder(*script) ? 5 : 0;
}

std::vector<std::string> LoginShellWords(std::string_view program, const std::vector<std::string>& args) {
  bool plain = loginShellPlain(beforeNul(program));
  for (const auto& a : args) plain = plain && loginShellPlain(beforeNul(a));
  std::vector<std::string> out;
  out.reserve(args.size() + 6);
  if (plain) {
    out = {"exec", "/bin/sh", "-c", ShellQuote(kLoginShellPlain), "sh", ShellQuote(program)};
    for (const auto& a : args) out.push_back(ShellQuote(a));
    return out;
  }
  out = {"exec", "/bin/sh", "-c", ShellQuote(kLoginShellDecoder), "sh", ShellQuote(LoginShellEscape(program))};
  for (const auto& a : args) out.push_back(ShellQuote(LoginShellEscape(a)));
  return out;
}

std::string ShellQuote(std::string_view word) {
  word = beforeNul(word);
  std::string out;
  out.reserve(word.size() + 2);
  out += '\'';
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::vector<std::string> ShellQuoteMany(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(ShellQuote(w));
  return out;
}

std::string ShellJoin(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += ShellQuote(words[i]);
  }
  return out;
}

std::string PrettyPrintCmd(std::string_view program, const std::vector<std::string>& args) {
  std::string out;
  auto add = [&out](std::string_view w, bool first) {
    if (!first) out += ' ';
    if (isBareWord(w)) {
      out += w;
    } else {
      out += ShellQuote(w);
    }
  };
  add(program, true);
  for (const auto& a : args) add(a, false);
  return out;
}

}  // namespace rigkit::util
