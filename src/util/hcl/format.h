// Writing the document model as HCL text.
#pragma once

#include <string>

#include "util/error.h"
#include "util/hcl/document.h"

namespace rigkit::util::hcl {

// The text of a document: one attribute a line with the "=" signs of
// neighbouring attributes aligned, blocks indented by two spaces and set off
// from their neighbours by an empty line; a non-empty text ends with a line
// feed. Fails for what HCL cannot express: a name that is not an identifier,
// a number that is not a finite literal, nesting deeper than kMaxNesting.
// What Format writes, Parse reads back to an equal document.
[[nodiscard]] Result<std::string> Format(const Body& body);

// Format, appended to `out`. On failure `out` may hold part of the text.
[[nodiscard]] Status AppendFormat(std::string& out, const Body& body);

// The text of one value as it stands after "=".
[[nodiscard]] Result<std::string> FormatValue(const Value& value);

// A string literal with its quotes and escapes.
std::string QuoteString(std::string_view s);

}  // namespace rigkit::util::hcl
