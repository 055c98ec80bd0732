#include "util/hcl/parse.h"

#include <array>
#include <limits>
#include <type_traits>
#include <optional>
#include <unordered_map>

#include <fmt/core.h>

#include "util/hcl/flat_document.h"
#include "util/hcl/lexical.h"

namespace rigkit::util::hcl {

Error ErrorAt(Pos pos, std::string message) {
  return Errorf("line {}, column {}: {}", pos.line, pos.column, message)
      .WithDetail(SyntaxError{pos, std::move(message)});
}

namespace {

using lexical::IsDigit;
using lexical::IsIdentChar;
using lexical::IsLetter;
using lexical::IsPlainStringChar;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Finds names defined twice in one body or object. Small scopes, the usual
// case, are searched directly in a fixed array so that no body costs an
// allocation; a scope that grows large gets a hash map, so a hostile file
// with many keys does not make reading quadratic.
class DuplicateFinder {
 public:
  // The place of the earlier definition of `name`, or nothing (and `name`
  // is recorded). `name` must outlive the finder.
  std::optional<Pos> Add(std::string_view name, Pos pos) {
    if (!map_.empty()) {
      auto [it, inserted] = map_.emplace(name, pos);
      if (!inserted) return it->second;
      return std::nullopt;
    }
    for (size_t k = 0; k < small_count_; ++k) {
      if (small_[k].first == name) return small_[k].second;
    }
    if (small_count_ < small_.size()) {
      small_[small_count_++] = {name, pos};
      return std::nullopt;
    }
    map_.insert(small_.begin(), small_.end());
    map_.emplace(name, pos);
    return std::nullopt;
  }

 private:
  std::array<std::pair<std::string_view, Pos>, 16> small_;
  size_t small_count_ = 0;
  std::unordered_map<std::string_view, Pos> map_;
};

// Builds a Body: the document model with every position.
class TreeSink {
 public:
  explicit TreeSink(Body& root) { bodies_.push_back(&root); }

  // A new attribute; its value is read into the Value returned.
  Value& Attribute(std::string_view name, Pos pos) {
    Entry& e = bodies_.back()->entries.emplace_back();
    e.kind = Entry::Kind::kAttribute;
    e.name = std::string(name);
    e.pos = pos;
    return e.value;
  }

  // A new block, then its labels, then its body between OpenBody and CloseBody.
  void BeginBlock(std::string_view name, Pos pos) {
    Entry& e = bodies_.back()->entries.emplace_back();
    e.kind = Entry::Kind::kBlock;
    e.name = std::string(name);
    e.pos = pos;
    block_ = &e;
  }
  void Label(std::string label) { block_->labels.push_back(std::move(label)); }
  void OpenBody() {
    // Most blocks hold a handful of entries: starting at four spares the
    // first steps of growth without leaving much room unused, which a
    // file of thousands of blocks would otherwise pay for in memory.
    block_->body.entries.reserve(4);
    bodies_.push_back(&block_->body);
  }
  void CloseBody() { bodies_.pop_back(); }

 private:
  std::vector<Body*> bodies_;  // the innermost open body last
  Entry* block_ = nullptr;     // the block begun last
};

}  // namespace

// Builds a FlatDocument. Attribute values are handed over as they are read
// (the builder is their sink as well), for the entry added last.
class FlatBuilder {
 public:
  FlatBuilder(FlatDocument& doc, std::string_view source) : doc_(doc) {
    doc_.source_ = source;
    // Every attribute has its "=" and every block its "{", so their count
    // bounds the number of entries: the array never grows, and growing it
    // would leave a large block freed behind, which the allocator may hand
    // back to the system only to fault it in again on the next read.
    size_t bound = 0;
    for (char c : source) bound += static_cast<size_t>(c == '=') + static_cast<size_t>(c == '{');
    doc_.entries_.reserve(bound);
  }

  FlatBuilder& Attribute(std::string_view name, Pos) {
    Add(name, false);
    return *this;
  }
  void BeginBlock(std::string_view name, Pos) {
    open_.push_back(doc_.size());
    Add(name, true);
  }
  void Label(std::string) { doc_.entries_[open_.back()].flags |= FlatDocument::kLabeled; }
  void OpenBody() {}
  void CloseBody() {
    doc_.entries_[open_.back()].end = doc_.size();
    open_.pop_back();
  }

  // The value of the attribute added last: a text that stands in the
  // source as it is, or one that does not (it is kept in the arena).
  void SourceText(Value::Kind kind, std::string_view text) {
    FlatDocument::Entry& e = doc_.entries_.back();
    e.kind = kind;
    e.value_at = Offset(text.data());
    e.value_size = static_cast<uint32_t>(text.size());
  }
  void OwnText(Value::Kind kind, std::string_view text) {
    FlatDocument::Entry& e = doc_.entries_.back();
    e.kind = kind;
    e.flags |= FlatDocument::kInArena;
    e.value_at = static_cast<uint32_t>(doc_.arena_.size());
    e.value_size = static_cast<uint32_t>(text.size());
    doc_.arena_.append(text);
  }
  void Bool(bool b) {
    FlatDocument::Entry& e = doc_.entries_.back();
    e.kind = Value::Kind::kBool;
    e.value_at = b ? 1 : 0;
  }
  void Null() { doc_.entries_.back().kind = Value::Kind::kNull; }
  void Composite(Value v) {
    FlatDocument::Entry& e = doc_.entries_.back();
    e.kind = v.kind;
    e.value_at = static_cast<uint32_t>(doc_.composites_.size());
    doc_.composites_.push_back(std::move(v));
  }

 private:
  uint32_t Offset(const char* p) const { return static_cast<uint32_t>(p - doc_.source_.data()); }

  void Add(std::string_view name, bool block) {
    FlatDocument::Entry& e = doc_.entries_.emplace_back();
    e.name_at = Offset(name.data());
    e.name_size = static_cast<uint32_t>(name.size());
    e.block = block;
    e.end = doc_.size();
  }

  FlatDocument& doc_;
  std::vector<uint32_t> open_;  // the blocks being read, innermost last
};

namespace {

// The reader of both forms: Sink is TreeSink or FlatBuilder, and the two
// take the same texts, with the same errors.
template <class Sink>
class Parser {
 public:
  Parser(std::string_view src, Sink& sink) : src_(src), sink_(sink) {
    if (src_.starts_with("\xEF\xBB\xBF")) i_ = line_start_ = 3;
  }

  Status Run() { return ParseBody(0, nullptr); }

 private:
  bool AtEnd() const { return i_ >= src_.size(); }
  char Peek(size_t ahead = 0) const { return i_ + ahead < src_.size() ? src_[i_ + ahead] : '\0'; }
  bool AtNewline() const { return Peek() == '\n' || (Peek() == '\r' && Peek(1) == '\n'); }

  // The place of the next byte. Columns count characters, not bytes, so the
  // UTF-8 continuation bytes passed on this line (only strings and comments
  // hold any) are left out.
  Pos Here() const { return Pos{line_, static_cast<int>(i_ - line_start_ - continuations_) + 1}; }

  // Passes one byte that may belong to a multi-byte character.
  void Advance() {
    if ((static_cast<unsigned char>(src_[i_]) & 0xC0) == 0x80) ++continuations_;
    ++i_;
  }


  Error ErrHere(std::string msg) const { return ErrorAt(Here(), std::move(msg)); }

  void ConsumeNewline() {
    i_ += Peek() == '\r' ? 2 : 1;
    ++line_;
    line_start_ = i_;
    continuations_ = 0;
  }

  std::string Describe() const {
    if (AtEnd()) return "end of file";
    if (AtNewline()) return "newline";
    auto c = static_cast<unsigned char>(Peek());
    if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
    return fmt::format("byte 0x{:02x}", c);
  }

  // Skips blanks and comments on the current line; a "/* */" comment may
  // span lines and then counts as a blank, as in the full language.
  Status SkipSpace() {
    while (!AtEnd()) {
      // Indentation and the padding before aligned "=" signs, most of the blanks.
      while (i_ < src_.size() && src_[i_] == ' ') ++i_;
      if (AtEnd()) break;
      char c = Peek();
      if (c == ' ' || c == '\t' || (c == '\r' && Peek(1) != '\n')) {
        ++i_;
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (!AtEnd() && !AtNewline()) Advance();
      } else if (c == '/' && Peek(1) == '*') {
        Pos start = Here();
        i_ += 2;
        for (;;) {
          if (AtEnd()) return Fail(ErrorAt(start, "unterminated comment"));
          if (Peek() == '*' && Peek(1) == '/') {
            i_ += 2;
            break;
          }
          if (Peek() == '\n') {
            ConsumeNewline();
          } else {
            Advance();
          }
        }
      } else {
        break;
      }
    }
    return Ok();
  }

  Status SkipSpaceAndNewlines() {
    for (;;) {
      if (auto st = SkipSpace(); !st) return st;
      if (!AtNewline()) return Ok();
      ConsumeNewline();
    }
  }

  std::string_view ReadIdent() {
    size_t start = i_;
    size_t end = i_;
    while (end < src_.size() && IsIdentChar(src_[end])) ++end;
    i_ = end;
    return src_.substr(start, end - start);
  }

  // After an attribute or a block: the line must end here (or, inside a
  // block written on one line, the block may close).
  Status EndOfItem(bool in_block, bool block, std::string_view name) {
    if (auto st = SkipSpace(); !st) return st;
    if (AtEnd()) return Ok();
    if (AtNewline()) {
      ConsumeNewline();
      return Ok();
    }
    if (in_block && Peek() == '}') return Ok();
    return Fail(ErrHere(fmt::format("expected a newline after {} \"{}\", found {}", block ? "block" : "attribute",
                                    name, Describe())));
  }

  Status ParseBody(int depth, const Pos* open) {
    DuplicateFinder seen;
    for (;;) {
      if (auto st = SkipSpaceAndNewlines(); !st) return st;
      if (AtEnd()) {
        if (open == nullptr) return Ok();
        return Fail(ErrorAt(*open, "block is not closed: expected '}' before end of file"));
      }
      if (Peek() == '}') {
        if (open != nullptr) return Ok();
        return Fail(ErrHere("unexpected '}' outside of any block"));
      }
      if (!IsLetter(Peek())) {
        return Fail(ErrHere(fmt::format("expected an attribute name or a block type, found {}", Describe())));
      }
      Pos pos = Here();
      std::string_view name = ReadIdent();
      if (auto st = SkipSpace(); !st) return st;
      if (Peek() == '=') {
        ++i_;
        if (auto earlier = seen.Add(name, pos)) {
          return Fail(ErrorAt(pos, fmt::format("attribute \"{}\" is already defined at line {}, column {}", name,
                                               earlier->line, earlier->column)));
        }
        if (auto st = ParseValue(sink_.Attribute(name, pos), depth); !st) return st;
        if (auto st = EndOfItem(open != nullptr, false, name); !st) return st;
        continue;
      }
      sink_.BeginBlock(name, pos);
      bool labeled = false;
      for (;;) {
        if (Peek() == '"') {
          Pos lpos = Here();
          std::string label;
          if (auto st = ReadString(label, lpos); !st) return st;
          sink_.Label(std::move(label));
        } else if (IsLetter(Peek())) {
          sink_.Label(std::string(ReadIdent()));
        } else {
          break;
        }
        labeled = true;
        if (auto st = SkipSpace(); !st) return st;
      }
      if (Peek() != '{') {
        if (!labeled) {
          return Fail(ErrHere(fmt::format("expected '=' or '{{' after \"{}\", found {}", name, Describe())));
        }
        return Fail(ErrHere(fmt::format("expected '{{' to open block \"{}\", found {}", name, Describe())));
      }
      Pos brace = Here();
      if (depth + 1 > kMaxNesting) {
        return Fail(ErrorAt(brace, fmt::format("nesting is deeper than {} levels", kMaxNesting)));
      }
      ++i_;
      sink_.OpenBody();
      if (auto st = ParseBody(depth + 1, &brace); !st) return st;
      sink_.CloseBody();
      ++i_;  // the closing brace
      if (auto st = EndOfItem(open != nullptr, true, name); !st) return st;
    }
  }

  // Reads a value into a Value, or hands it to the FlatBuilder.
  template <class Out>
  Status ParseValue(Out& out, int depth) {
    constexpr bool kTree = std::is_same_v<Out, Value>;
    if (auto st = SkipSpace(); !st) return st;
    Pos pos = Here();
    if constexpr (kTree) out.pos = pos;
    char c = Peek();
    if (c == '"') {
      if constexpr (kTree) {
        out.kind = Value::Kind::kString;
        return ReadString(out.text, pos);
      } else {
        std::string_view plain;
        scratch_.clear();
        if (auto st = ReadString(scratch_, pos, &plain); !st) return st;
        if (plain.data() != nullptr) {
          out.SourceText(Value::Kind::kString, plain);
        } else {
          out.OwnText(Value::Kind::kString, scratch_);
        }
        return Ok();
      }
    }
    if (c == '-' || IsDigit(c)) {
      if constexpr (kTree) {
        out.kind = Value::Kind::kNumber;
        return ReadNumber(out.text);
      } else {
        size_t start = i_;
        scratch_.clear();
        if (auto st = ReadNumber(scratch_); !st) return st;
        // Only a blank or comment after '-' parts the literal from its text.
        if (scratch_.size() == i_ - start) {
          out.SourceText(Value::Kind::kNumber, src_.substr(start, i_ - start));
        } else {
          out.OwnText(Value::Kind::kNumber, scratch_);
        }
        return Ok();
      }
    }
    if (c == '[' || c == '{') {
      if (depth + 1 > kMaxNesting) {
        return Fail(ErrHere(fmt::format("nesting is deeper than {} levels", kMaxNesting)));
      }
      ++i_;
      if constexpr (kTree) {
        return c == '[' ? ParseList(out, depth + 1) : ParseObject(out, depth + 1);
      } else {
        Value v;
        v.pos = pos;
        if (auto st = c == '[' ? ParseList(v, depth + 1) : ParseObject(v, depth + 1); !st) return st;
        out.Composite(std::move(v));
        return Ok();
      }
    }
    if (IsLetter(c)) {
      std::string_view word = ReadIdent();
      if (word == "true" || word == "false") {
        if constexpr (kTree) {
          out.kind = Value::Kind::kBool;
          out.boolean = word == "true";
        } else {
          out.Bool(word == "true");
        }
        return Ok();
      }
      if (word == "null") {
        if constexpr (kTree) {
          out.kind = Value::Kind::kNull;
        } else {
          out.Null();
        }
        return Ok();
      }
      return Fail(ErrorAt(pos, fmt::format("unsupported expression \"{}\": only literal values are allowed", word)));
    }
    return Fail(ErrHere(fmt::format("expected a value, found {}", Describe())));
  }

  Status ParseList(Value& v, int depth) {
    v.kind = Value::Kind::kList;
    for (;;) {
      if (auto st = SkipSpaceAndNewlines(); !st) return st;
      if (Peek() == ']') {
        ++i_;
        return Ok();
      }
      if (AtEnd()) return Fail(ErrorAt(v.pos, "list is not closed: expected ']' before end of file"));
      if (auto st = ParseValue(v.list.emplace_back(), depth); !st) return st;
      if (auto st = SkipSpaceAndNewlines(); !st) return st;
      if (Peek() == ',') {
        ++i_;
      } else if (Peek() != ']') {
        if (AtEnd()) return Fail(ErrorAt(v.pos, "list is not closed: expected ']' before end of file"));
        return Fail(ErrHere(fmt::format("expected ',' or ']' in list, found {}", Describe())));
      }
    }
  }

  Status ParseObject(Value& v, int depth) {
    v.kind = Value::Kind::kObject;
    DuplicateFinder seen;
    // Keys that needed unescaping live here so that the finder's views stay valid.
    std::vector<std::unique_ptr<std::string>> quoted;
    for (;;) {
      if (auto st = SkipSpaceAndNewlines(); !st) return st;
      if (Peek() == '}') {
        ++i_;
        return Ok();
      }
      if (AtEnd()) return Fail(ErrorAt(v.pos, "object is not closed: expected '}' before end of file"));
      ObjectItem& item = v.object.emplace_back();
      item.pos = Here();
      std::string_view key;
      if (Peek() == '"') {
        auto& s = quoted.emplace_back(std::make_unique<std::string>());
        if (auto st = ReadString(*s, item.pos); !st) return st;
        key = *s;
      } else if (IsLetter(Peek())) {
        key = ReadIdent();
      } else {
        return Fail(ErrHere(fmt::format("expected an object key, found {}", Describe())));
      }
      item.key = std::string(key);
      if (auto earlier = seen.Add(key, item.pos)) {
        return Fail(ErrorAt(item.pos, fmt::format("key \"{}\" is already defined at line {}, column {}", item.key,
                                                  earlier->line, earlier->column)));
      }
      if (auto st = SkipSpace(); !st) return st;
      if (Peek() != '=' && Peek() != ':') {
        return Fail(ErrHere(fmt::format("expected '=' or ':' after key \"{}\", found {}", item.key, Describe())));
      }
      ++i_;
      if (auto st = ParseValue(item.value, depth); !st) return st;
      if (auto st = SkipSpace(); !st) return st;
      if (Peek() == ',') {
        ++i_;
      } else if (AtNewline()) {
        ConsumeNewline();
      } else if (Peek() != '}') {
        if (AtEnd()) return Fail(ErrorAt(v.pos, "object is not closed: expected '}' before end of file"));
        return Fail(ErrHere(fmt::format("expected ',', newline or '}}' in object, found {}", Describe())));
      }
    }
  }

  // Appends the literal of a number to `text`.
  Status ReadNumber(std::string& text) {
    if (Peek() == '-') {
      text.push_back('-');
      ++i_;
      if (auto st = SkipSpace(); !st) return st;
      if (!IsDigit(Peek())) return Fail(ErrHere(fmt::format("expected a number after '-', found {}", Describe())));
    }
    size_t start = i_;
    while (IsDigit(Peek())) ++i_;
    if (Peek() == '.') {
      ++i_;
      if (!IsDigit(Peek())) return Fail(ErrHere("invalid number: expected a digit after '.'"));
      while (IsDigit(Peek())) ++i_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++i_;
      if (Peek() == '+' || Peek() == '-') ++i_;
      if (!IsDigit(Peek())) return Fail(ErrHere("invalid number: expected a digit in the exponent"));
      while (IsDigit(Peek())) ++i_;
    }
    if (IsIdentChar(Peek()) || Peek() == '.') return Fail(ErrHere(fmt::format("invalid number: unexpected {}", Describe())));
    text.append(src_.substr(start, i_ - start));
    return Ok();
  }

  // Reads a quoted string at the current position (the opening quote) and
  // appends its content to `out`. With `plain`, a string whose content
  // stands in the source as it is is not copied: *plain is set to it there
  // instead, and `out` is left alone.
  Status ReadString(std::string& out, Pos start, std::string_view* plain = nullptr) {
    ++i_;
    if (plain != nullptr) {
      size_t end = i_;
      while (end < src_.size() && IsPlainStringChar(src_[end])) ++end;
      if (end < src_.size() && src_[end] == '"') {
        *plain = src_.substr(i_, end - i_);
        i_ = end + 1;
        return Ok();
      }
    }
    for (;;) {
      size_t run = i_;
      size_t end = i_;
      while (end < src_.size() && IsPlainStringChar(src_[end])) ++end;
      i_ = end;
      out.append(src_.substr(run, end - run));
      if (AtEnd() || AtNewline()) return Fail(ErrorAt(start, "string is not closed: expected '\"' before end of line"));
      char c = Peek();
      if (static_cast<unsigned char>(c) >= 0x80) {
        out.push_back(c);
        Advance();
        continue;
      }
      if (c == '"') {
        ++i_;
        return Ok();
      }
      if (c == '$' || c == '%') {
        if (Peek(1) == c && Peek(2) == '{') {
          out.push_back(c);
          out.push_back('{');
          i_ += 3;
        } else if (Peek(1) == '{') {
          return Fail(ErrHere(fmt::format("template sequences are not supported; write {}{}{{ for a literal {}{{", c, c, c)));
        } else {
          out.push_back(c);
          ++i_;
        }
        continue;
      }
      if (c == '\t') {
        out.push_back(c);
        ++i_;
        continue;
      }
      if (c != '\\') return Fail(ErrHere(fmt::format("control character {} in string; use an escape sequence", Describe())));
      Pos esc = Here();
      ++i_;
      char e = Peek();
      switch (e) {
        case 'n': out.push_back('\n'); ++i_; break;
        case 'r': out.push_back('\r'); ++i_; break;
        case 't': out.push_back('\t'); ++i_; break;
        case '"': out.push_back('"'); ++i_; break;
        case '\\': out.push_back('\\'); ++i_; break;
        case 'u':
        case 'U': {
          int digits = e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          ++i_;
          for (int k = 0; k < digits; ++k) {
            int h = HexDigit(Peek());
            if (h < 0) return Fail(ErrorAt(esc, fmt::format("invalid escape sequence: \\{} needs {} hex digits", e, digits)));
            cp = cp * 16 + static_cast<uint32_t>(h);
            ++i_;
          }
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return Fail(ErrorAt(esc, fmt::format("invalid escape sequence: U+{:04X} is not a character", cp)));
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          if (AtEnd() || AtNewline()) return Fail(ErrorAt(start, "string is not closed: expected '\"' before end of line"));
          if (e > ' ' && e < 0x7F) return Fail(ErrorAt(esc, fmt::format("invalid escape sequence \\{}", e)));
          return Fail(ErrorAt(esc, fmt::format("invalid escape sequence: '\\' before {}", Describe())));
      }
    }
  }

  std::string_view src_;
  Sink& sink_;
  size_t i_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
  size_t continuations_ = 0;  // UTF-8 continuation bytes between line_start_ and i_
  std::string scratch_;       // a string or number being read for the FlatBuilder
};

}  // namespace

Result<Body> Parse(std::string_view source) {
  Body body;
  TreeSink sink(body);
  if (auto st = Parser<TreeSink>(source, sink).Run(); !st) return Fail(st.error());
  return body;
}

Result<FlatDocument> ParseFlat(std::string_view source) {
  if (source.size() >= std::numeric_limits<uint32_t>::max()) {
    return Fail(Errorf("a document of {} bytes is too large to read flat", source.size()));
  }
  FlatDocument doc;
  FlatBuilder builder(doc, source);
  if (auto st = Parser<FlatBuilder>(source, builder).Run(); !st) return Fail(st.error());
  return doc;
}

}  // namespace rigkit::util::hcl
