/*
 * Parses INI text line by line into sections and answers lookups by scanning them in order. The
 * parser starts with an unnamed section, so a key always has a section to go to, and the lookups
 * allow for it. The first malformed line ends parsing, and no partial result is returned.
 */
#include "util/ini.h"

#include "util/text.h"

namespace rigkit::util {

bool IniFile::HasSection(std::string_view section) const {
  for (const auto& s : Sections) {
    if (s.Name == section && (!section.empty() || !s.Keys.empty())) return true;
  }
  return false;
}

std::optional<std::string> IniFile::Value(std::string_view section, std::string_view name) const {
  const IniKey* found = nullptr;
  for (const auto& s : Sections) {
    if (s.Name != section) continue;
    for (const auto& k : s.Keys) {
      // No early exit, so the last match wins, even a bare one: "a = 1" followed by "a" gives no
      // value.
      if (k.Name == name) found = &k;
    }
  }
  if (found == nullptr) return std::nullopt;
  return found->Value;
}

Result<IniFile> ParseIni(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  IniFile file;
  file.Sections.push_back(IniSection{});
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    auto nl = text.find('\n');
    std::string line = TrimSpace(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // The first "]" closes the header, so "[a]b]" fails for the text after it, while "[a] ;
      // note" passes.
      auto close = line.find(']');
      if (close == std::string_view::npos) return Fail(Errorf("line {}: section header without \"]\"", lineNo));
      std::string rest = TrimSpace(std::string_view(line).substr(close + 1));
      if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
        return Fail(Errorf("line {}: text after the section header", lineNo));
      }
      std::string name = TrimSpace(std::string_view(line).substr(1, close - 1));
      if (name.empty()) return Fail(Errorf("line {}: empty section name", lineNo));
      file.Sections.push_back(IniSection{std::move(name), {}, lineNo});
      continue;
    }
    IniKey key;
    key.Line = lineNo;
    auto eq = line.find('=');
    // The line is already trimmed, so " = x" is caught as well.
    if (eq == 0) return Fail(Errorf("line {}: a value without a name", lineNo));
    if (eq == std::string_view::npos) {
      key.Name = line;
    } else {
      key.Name = TrimSpace(std::string_view(line).substr(0, eq));
      // "path = a=b" gives the value "a=b". A ";" after a value stays part of it.
      key.Value = TrimSpace(std::string_view(line).substr(eq + 1));
    }
    file.Sections.back().Keys.push_back(std::move(key));
  }
  return file;
}

}  // namespace rigkit::util
