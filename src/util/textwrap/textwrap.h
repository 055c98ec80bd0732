// Text layout for messages and help texts written indented in the source.
#pragma once

#include <string>
#include <string_view>

namespace rigkit::util::textwrap {

// The text without its common source indentation: one leading line end and
// trailing blanks (then one trailing line end) dropped, blank lines
// emptied, and the common leading run of spaces and tabs removed from every
// line. An unindented first line does not keep the rest indented. Apply it
// to a template before filling in its placeholders.
std::string Dedent(std::string_view text);

// The prefix put before every line of the text, empty lines included: an
// empty text gives the prefix alone, and a text ending in "\n" ends with the
// prefix.
std::string Indent(std::string_view text, std::string_view prefix);

}  // namespace rigkit::util::textwrap
