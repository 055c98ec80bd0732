// A small INI reader: "[section]" headers, "name = value" lines split at the
// first "=" only, bare names without a value, and whole-line comments
// starting with ";" or "#". Nothing is expanded or unquoted: a value is the
// text after the "=" with surrounding blanks removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rigkit::util {

struct IniKey {
  std::string Name;
  // No value for a bare name ("db2"); an empty one for "db2 =".
  std::optional<std::string> Value;
  int Line = 0;
};

struct IniSection {
  // Empty for the names before the first header.
  std::string Name;
  std::vector<IniKey> Keys;
  int Line = 0;
};

// The document as written: sections and names in their order, repeats kept.
struct IniFile {
  std::vector<IniSection> Sections;

  // Whether a section of that name was written (the unnamed one counts only
  // when it holds a name).
  [[nodiscard]] bool HasSection(std::string_view section) const;

  // The value of the last `name` across every section called `section`; none
  // when the name is missing or bare.
  [[nodiscard]] std::optional<std::string> Value(std::string_view section, std::string_view name) const;
};

// Parses the text. A header without its closing "]", an empty header, text
// after the "]" or a line starting with "=" fails with
// "line %d: <what is wrong>". A UTF-8 byte-order mark and CR line ends are
// accepted.
[[nodiscard]] Result<IniFile> ParseIni(std::string_view text);

}  // namespace rigkit::util
