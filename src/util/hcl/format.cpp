#include "util/hcl/format.h"

#include <cmath>

#include <fmt/core.h>

#include "util/hcl/lexical.h"
#include "util/hcl/parse.h"

namespace rigkit::util::hcl {

namespace {

// A number literal as the reader accepts it: optional '-', digits, optional
// fraction, optional exponent.
bool IsNumberLiteral(std::string_view s) {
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

// Appends the text of a document or a value to a caller's string, so that
// a caller with a header to put first needs no second copy of a large text.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Status WriteBody(const Body& body, int depth) {
    const auto& entries = body.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      bool block = e.IsBlock();
      // An empty line between a block and any neighbour.
      if (i > 0 && (block || entries[i - 1].IsBlock())) out_.push_back('\n');
      if (!IsIdentifier(e.name)) {
        return Fail(Errorf("{} name \"{}\" is not a valid identifier", block ? "block" : "attribute", e.name));
      }
      Indent(depth);
      out_.append(e.name);
      if (block) {
        if (depth + 1 > kMaxNesting) return Fail(Errorf("nesting is deeper than {} levels", kMaxNesting));
        for (const std::string& label : e.labels) {
          out_.push_back(' ');
          AppendQuoted(out_, label);
        }
        out_.append(" {\n");
        if (auto st = WriteBody(e.body, depth + 1); !st) return st;
        Indent(depth);
        out_.append("}\n");
        continue;
      }
      // Align "=" over the run of attributes this one belongs to.
      if (i == 0 || entries[i - 1].IsBlock()) {
        align_ = 0;
        for (size_t j = i; j < entries.size() && entries[j].IsAttribute(); ++j) {
          align_ = std::max(align_, entries[j].name.size());
        }
      }
      out_.append(align_ - std::min(align_, e.name.size()), ' ');
      out_.append(" = ");
      if (auto st = WriteValue(e.value, depth); !st) {
        return Fail(Wrapf(st.error(), "attribute \"{}\"", e.name));
      }
      out_.push_back('\n');
    }
    return Ok();
  }

  Status WriteValue(const Value& v, int depth) {
    switch (v.kind) {
      case Value::Kind::kNull: out_.append("null"); return Ok();
      case Value::Kind::kBool: out_.append(v.boolean ? "true" : "false"); return Ok();
      case Value::Kind::kString: AppendQuoted(out_, v.text); return Ok();
      case Value::Kind::kNumber:
        if (!IsNumberLiteral(v.text)) return Fail(Errorf("number \"{}\" has no HCL form", v.text));
        out_.append(v.text);
        return Ok();
      case Value::Kind::kList:
        if (depth + 1 > kMaxNesting) return Fail(Errorf("nesting is deeper than {} levels", kMaxNesting));
        out_.push_back('[');
        for (size_t i = 0; i < v.list.size(); ++i) {
          if (i > 0) out_.append(", ");
          if (auto st = WriteValue(v.list[i], depth + 1); !st) return st;
        }
        out_.push_back(']');
        return Ok();
      case Value::Kind::kObject:
        if (depth + 1 > kMaxNesting) return Fail(Errorf("nesting is deeper than {} levels", kMaxNesting));
        if (v.object.empty()) {
          out_.append("{}");
          return Ok();
        }
        out_.append("{ ");
        for (size_t i = 0; i < v.object.size(); ++i) {
          if (i > 0) out_.append(", ");
          const ObjectItem& item = v.object[i];
          if (IsIdentifier(item.key)) {
            out_.append(item.key);
          } else {
            AppendQuoted(out_, item.key);
          }
          out_.append(" = ");
          if (auto st = WriteValue(item.value, depth + 1); !st) return st;
        }
        out_.append(" }");
        return Ok();
    }
    return Fail(Error("value of unknown kind"));
  }

 private:
  void Indent(int depth) { out_.append(static_cast<size_t>(depth) * 2, ' '); }

  std::string& out_;
  size_t align_ = 0;
};

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

Status AppendFormat(std::string& out, const Body& body) { return Writer(out).WriteBody(body, 0); }

Result<std::string> Format(const Body& body) {
  std::string out;
  if (auto st = AppendFormat(out, body); !st) return Fail(st.error());
  return out;
}

Result<std::string> FormatValue(const Value& value) {
  std::string out;
  if (auto st = Writer(out).WriteValue(value, 0); !st) return Fail(st.error());
  return out;
}

}  // namespace rigkit::util::hcl
