/*
 * Strips the shared indentation from a block of text, or puts a prefix before each of its lines.
 * Dedent trims the ends, splits the text into lines, finds the margin in one pass, removes it in a
 * second and joins the lines again, while Indent works directly on the characters.
 */
#include "util/textwrap/textwrap.h"

#include <vector>

namespace rigkit::util::textwrap {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view leadingBlanks(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  return line.substr(0, i);
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string Dedent(std::string_view text) {
  if (text.empty()) return "";
  if (text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return "";
  // The blanks went first, so a closing line holding only indentation is gone and the line end
  // before it can be dropped.
  if (text.back() == '\n') text.remove_suffix(1);

  std::vector<std::string> lines = splitLines(text);
  for (auto& l : lines) {
    if (leadingBlanks(l).size() == l.size()) l.clear();
  }

  std::string margin;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view indent = leadingBlanks(lines[i]);
    // An unindented last line ends the scan before it can reduce the margin to nothing.
    if (i + 1 == lines.size() && indent.empty()) break;
    if (margin.empty()) {
      margin = indent;
    } else if (indent.starts_with(margin)) {
      // keeps the margin
    } else if (std::string_view(margin).starts_with(indent)) {
      margin = indent;
    } else {
      // Neither indentation begins with the other, such as a tab against spaces, so no margin is
      // removed.
      return joinLines(lines);
    }
  }
  if (!margin.empty()) {
    for (auto& l : lines) {
      // Lines without the margin, such as emptied ones, stay as they are.
      if (l.starts_with(margin)) l.erase(0, margin.size());
    }
  }
  return joinLines(lines);
}

std::string Indent(std::string_view text, std::string_view prefix) {
  std::string out;
  out.reserve(text.size() + prefix.size());
  out += prefix;
  for (char c : text) {
    out += c;
    if (c == '\n') out += prefix;
  }
  return out;
}

}  // namespace rigkit::util::textwrap
