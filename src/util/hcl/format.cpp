/*
 * Turns values and bodies into HCL text. AppendValue renders one value recursively, and TextWriter
 * lays out attributes and blocks; Format walks a Body through that same writer, so both routes
 * give the same layout. Attributes collect in `run_text_`, with their offsets in `run_`, until a
 * block begins or ends or Finish is called, and only then reach the output. The first error stays
 * in `err_` and turns later calls into no-ops, so callers may check once, at Finish.
 */
#include "util/hcl/format.h"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "util/hcl/lexical.h"
#include "util/hcl/parse.h"

namespace rigkit::util::hcl {

namespace {

// A number literal as the reader accepts it: optional '-', digits, optional
// fraction, optional exponent.
bool IsNumberLiteral(std::string_view s) {
  // One index moves through the grammar and must end at the end of the text. "-1.5e+3" passes;
  // "+1", ".5", "1." and "nan" fail because digits are required at each `digits()` call.
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // Start of the bytes not yet copied. Unchanged bytes are appended in one piece when an escape
  // interrupts them: for a"b, the quote at index 1 flushes "a", writes the escape and sets `run`
  // to 2, and the tail "b" follows after the loop.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Most bytes stand for themselves; only the rest need a closer look.
    if (lexical::IsPlainStringChar(s[i])) continue;
    const char* rep = nullptr;
    char buf[8];
    switch (c) {
      case '"': rep = "\\\""; break;
      case '\\': rep = "\\\\"; break;
      case '\n': rep = "\\n"; break;
      case '\r': rep = "\\r"; break;
      case '\t': rep = "\\t"; break;
      case '$':
      case '%':
        // "${" and "%{" open templates in HCL; doubling the sign keeps them literal.
        if (i + 1 < s.size() && s[i + 1] == '{') rep = c == '$' ? "$$" : "%%";
        break;
      default:
        // Bytes from 0x80 up match nothing here and stay in the run, which keeps multi-byte
        // characters whole.
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to_n(buf, sizeof buf, "\\u{:04x}", c);
          buf[6] = '\0';
          rep = buf;
        }
    }
    if (rep != nullptr) {
      out.append(s.substr(run, i - run));
      out.append(rep);
      run = i + 1;
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// `depth` counts the levels already around the value. Attribute passes the block depth, so blocks,
// lists and objects share one limit. A failure leaves the part written so far in `out`.
Status AppendValue(std::string& out, const Value& v, int depth) {
  switch (v.kind) {
    case Value::Kind::kNull: out.append("null"); return Ok();
    case Value::Kind::kBool: out.append(v.boolean ? "true" : "false"); return Ok();
    case Value::Kind::kString: AppendQuoted(out, v.text); return Ok();
    case Value::Kind::kNumber:
      // Value does not check its number text, so this is where the result of Value::Float on a NaN
      // is refused.
      if (!IsNumberLiteral(v.text)) return Fail(Errorf("number \"{}\" has no HCL form", v.text));
      out.append(v.text);
      return Ok();
    case Value::Kind::kList:
      if (depth + 1 > kMaxNesting) return Fail(Errorf("nesting is deeper than {} levels", kMaxNesting));
      out.push_back('[');
      for (size_t i = 0; i < v.list.size(); ++i) {
        if (i > 0) out.append(", ");
        if (auto st = AppendValue(out, v.list[i], depth + 1); !st) return st;
      }
      out.push_back(']');
      return Ok();
    case Value::Kind::kObject:
      if (depth + 1 > kMaxNesting) return Fail(Errorf("nesting is deeper than {} levels", kMaxNesting));
      if (v.object.empty()) {
        out.append("{}");
        return Ok();
      }
      out.append("{ ");
      for (size_t i = 0; i < v.object.size(); ++i) {
        if (i > 0) out.append(", ");
        const ObjectItem& item = v.object[i];
        if (IsIdentifier(item.key)) {
          out.append(item.key);
        } else {
          AppendQuoted(out, item.key);
        }
        out.append(" = ");
        if (auto st = AppendValue(out, item.value, depth + 1); !st) return st;
      }
      out.append(" }");
      return Ok();
  }
  return Fail(Error("value of unknown kind"));
}

// Walks a document through the writer.
void WriteBody(TextWriter& w, const Body& body) {
  // A refused BeginBlock sets the error, so the nested call stops at its first entry and the
  // recursion ends at the nesting limit too.
  for (const Entry& e : body.entries) {
    if (!w.ok()) return;
    if (e.IsBlock()) {
      w.BeginBlock(e.name, e.labels);
      WriteBody(w, e.body);
      w.EndBlock();
    } else {
      w.Attribute(e.name, e.value);
    }
  }
}

}  // namespace

// The first level stands for the document body. It is not popped, so `levels_.back()` is valid
// throughout and depth() is 0 outside blocks.
TextWriter::TextWriter(std::string& out) : out_(out) { levels_.push_back({}); }

void TextWriter::Attribute(std::string_view name, const Value& value) {
  if (!StartAttribute(name)) return;
  if (auto st = AppendValue(run_text_, value, depth()); !st) {
    // The half-written attribute stays in the run, but with the error set nothing flushes it.
    err_ = Wrapf(st.error(), "attribute \"{}\"", name);
    return;
  }
  run_.back().value_end = run_text_.size();
}

void TextWriter::StringAttribute(std::string_view name, std::string_view text) {
  if (!StartAttribute(name)) return;
  AppendQuoted(run_text_, text);
  run_.back().value_end = run_text_.size();
}

bool TextWriter::StartAttribute(std::string_view name) {
  if (err_) return false;
  if (!IsIdentifier(name)) {
    err_ = Errorf("attribute name \"{}\" is not a valid identifier", name);
    return false;
  }
  size_t at = run_text_.size();
  run_text_.append(name);
  // Offsets are kept rather than views because `run_text_` may reallocate as it grows. For port =
  // 80 it holds "port80", with name size 4 and `value_end` moved from 4 to 6 once the value is in.
  run_.push_back({at, name.size(), run_text_.size()});
  return true;
}

void TextWriter::BeginBlock(std::string_view type, const std::vector<std::string>& labels) {
  if (err_) return;
  // The held attributes precede the block and belong to the enclosing level. Flushing them also
  // sets `any`, which decides the empty line below.
  FlushRun();
  if (!IsIdentifier(type)) {
    err_ = Errorf("block name \"{}\" is not a valid identifier", type);
    return;
  }
  if (depth() + 1 > kMaxNesting) {
    err_ = Errorf("nesting is deeper than {} levels", kMaxNesting);
    return;
  }
  Level& level = levels_.back();
  // An empty line between a block and any neighbour.
  if (level.any) out_.push_back('\n');
  // Must be set before the push at the end, which may move the levels and invalidate `level`.
  level.any = level.last_block = true;
  Indent();
  out_.append(type);
  for (const std::string& label : labels) {
    out_.push_back(' ');
    AppendQuoted(out_, label);
  }
  out_.append(" {\n");
  levels_.push_back({});
}

void TextWriter::EndBlock() {
  if (err_) return;
  if (levels_.size() == 1) {
    err_ = Error("a block is closed that was never opened");
    return;
  }
  // Flush while the block's level is still on top, so its attributes get the inner indentation;
  // pop before Indent, so the brace lines up with the block's opening line.
  FlushRun();
  levels_.pop_back();
  Indent();
  out_.append("}\n");
}

Status TextWriter::Finish() {
  // Attributes after the last block have nothing else to flush them, so without Finish they would
  // be missing from the output.
  if (!err_) FlushRun();
  if (err_) return Fail(*err_);
  return Ok();
}

void TextWriter::FlushRun() {
  // Returning early keeps adjacent blocks from getting a second empty line, as BeginBlock writes
  // its own.
  if (run_.empty()) return;
  Level& level = levels_.back();
  if (level.last_block) out_.push_back('\n');
  level.any = true;
  level.last_block = false;
  // Align "=" over the run.
  size_t align = 0;
  // Sizes in bytes serve as columns because identifiers are ASCII. With "a" and "port" the width
  // is 4, so "a" gets three spaces before " = ".
  for (const Pending& p : run_) align = std::max(align, p.name_size);
  std::string_view text = run_text_;
  for (const Pending& p : run_) {
    Indent();
    out_.append(text.substr(p.name_at, p.name_size));
    out_.append(align - p.name_size, ' ');
    out_.append(" = ");
    size_t value_at = p.name_at + p.name_size;
    out_.append(text.substr(value_at, p.value_end - value_at));
    out_.push_back('\n');
  }
  // Both are cleared together, since the offsets in `run_` mean nothing without their text.
  run_.clear();
  run_text_.clear();
}

void TextWriter::Indent() { out_.append(static_cast<size_t>(depth()) * 2, ' '); }

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

Status AppendFormat(std::string& out, const Body& body) {
  TextWriter w(out);
  WriteBody(w, body);
  return w.Finish();
}

Result<std::string> Format(const Body& body) {
  std::string out;
  if (auto st = AppendFormat(out, body); !st) return Fail(st.error());
  return out;
}

Result<std::string> FormatValue(const Value& value) {
  std::string out;
  // Starting at depth 0 lets a lone value nest a full kMaxNesting levels.
  if (auto st = AppendValue(out, value, 0); !st) return Fail(st.error());
  return out;
}

}  // namespace rigkit::util::hcl
