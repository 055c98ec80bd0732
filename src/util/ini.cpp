#include "util/ini.h"

namespace rigkit::util {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\f\v";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

}  // namespace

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
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      auto close = line.find(']');
      if (close == std::string_view::npos) return Fail(Errorf("line {}: section header without \"]\"", lineNo));
      std::string_view rest = trim(line.substr(close + 1));
      if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
        return Fail(Errorf("line {}: text after the section header", lineNo));
      }
      std::string_view name = trim(line.substr(1, close - 1));
      if (name.empty()) return Fail(Errorf("line {}: empty section name", lineNo));
      file.Sections.push_back(IniSection{std::string(name), {}, lineNo});
      continue;
    }
    IniKey key;
    key.Line = lineNo;
    auto eq = line.find('=');
    if (eq == 0) return Fail(Errorf("line {}: a value without a name", lineNo));
    if (eq == std::string_view::npos) {
      key.Name = std::string(line);
    } else {
      key.Name = std::string(trim(line.substr(0, eq)));
      key.Value = std::string(trim(line.substr(eq + 1)));
    }
    file.Sections.back().Keys.push_back(std::move(key));
  }
  return file;
}

}  // namespace rigkit::util
