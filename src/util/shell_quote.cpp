#include "util/shell_quote.h"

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

}  // namespace

std::string ShellQuote(std::string_view word) {
  if (auto nul = word.find('\0'); nul != std::string_view::npos) word = word.substr(0, nul);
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
