// Writing the document model as HCL text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Writes a document piece by piece in the layout of Format, for callers
// that hold the content elsewhere than in a Body (records, EncodeTo in
// util/hcl/mapping.h). The attributes of a run are held back until the run
// ends, since their "=" signs align; the first problem is kept and ends
// the writing.
class TextWriter {
 public:
  explicit TextWriter(std::string& out);

  void Attribute(std::string_view name, const Value& value);
  // The same as a string Value, without making one.
  void StringAttribute(std::string_view name, std::string_view text);
  void BeginBlock(std::string_view type, const std::vector<std::string>& labels = {});
  void EndBlock();

  bool ok() const { return !err_.has_value(); }
  // Writes what is held back; the first problem met, if any.
  [[nodiscard]] Status Finish();

 private:
  // One attribute held back: its name and its value's text in run_text_.
  struct Pending {
    size_t name_at;
    size_t name_size;
    size_t value_end;
  };
  struct Level {
    bool any = false;         // something was written in this body
    bool last_block = false;  // and the last of it was a block
  };

  bool StartAttribute(std::string_view name);
  void FlushRun();
  void Indent();
  int depth() const { return static_cast<int>(levels_.size()) - 1; }

  std::string& out_;
  std::vector<Level> levels_;
  std::vector<Pending> run_;
  std::string run_text_;
  std::optional<Error> err_;
};

// The text of one value as it stands after "=".
[[nodiscard]] Result<std::string> FormatValue(const Value& value);

// A string literal with its quotes and escapes.
std::string QuoteString(std::string_view s);

}  // namespace rigkit::util::hcl
