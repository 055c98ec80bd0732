// Mapping plain records to and from the document model.
//
// A record describes its keys once, in one static member template that
// serves both directions:
//
//   struct SSHCredentials {
//     std::string User;
//     int64_t Port = 0;
//     template <class M, class Self>
//     static void HclMap(M& m, Self& r) {
//       m.Attr("user", r.User);
//       m.Attr("port", r.Port);
//     }
//   };
//
// `Encode` calls it with an Encoder and a const record, `Decode` with a
// Decoder and a mutable one. Attributes are written in the order HclMap
// names them; keys the record does not name are ignored when reading; a key
// that is absent leaves the field as it was. Nested records are blocks: one
// (`Block`, optionally absent through std::optional) or repeated (`Blocks`).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "util/error.h"
#include "util/hcl/document.h"
#include "util/hcl/format.h"

namespace rigkit::util::hcl {

// Whether Encode leaves out a field that holds its type's empty value.
enum class Omit { kNever, kIfEmpty };

// What is wrong with one value when it is decoded.
struct Problem {
  Pos pos;
  std::string message;
};

// Conversion of one field type to and from a Value. Provided for text,
// bool, integers, floating point, and std::vector, std::optional and
// std::map<std::string, T> of those.
template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static Value Encode(const std::string& v) { return Value::String(v); }
  static std::optional<Problem> Decode(const Value& v, std::string& out);
};

template <>
struct Codec<bool> {
  static Value Encode(bool v) { return Value::Bool(v); }
  static std::optional<Problem> Decode(const Value& v, bool& out);
};

std::optional<Problem> DecodeSigned(const Value& v, int64_t min, int64_t max, int64_t& out);
std::optional<Problem> DecodeUnsigned(const Value& v, uint64_t max, uint64_t& out);
std::optional<Problem> DecodeDouble(const Value& v, double& out);
std::optional<Problem> WrongKind(const Value& v, std::string_view want);

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Value Encode(T v) {
    if constexpr (std::is_signed_v<T>) {
      return Value::Int(v);
    } else {
      return Value::Uint(v);
    }
  }
  static std::optional<Problem> Decode(const Value& v, T& out) {
    if constexpr (std::is_signed_v<T>) {
      int64_t n = 0;
      auto p = DecodeSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n);
      if (!p) out = static_cast<T>(n);
      return p;
    } else {
      uint64_t n = 0;
      auto p = DecodeUnsigned(v, std::numeric_limits<T>::max(), n);
      if (!p) out = static_cast<T>(n);
      return p;
    }
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Value Encode(T v) { return Value::Float(static_cast<double>(v)); }
  static std::optional<Problem> Decode(const Value& v, T& out) {
    double d = 0;
    auto p = DecodeDouble(v, d);
    if (!p) out = static_cast<T>(d);
    return p;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Value Encode(const std::vector<T>& v) {
    std::vector<Value> items;
    items.reserve(v.size());
    for (const T& x : v) items.push_back(Codec<T>::Encode(x));
    return Value::List(std::move(items));
  }
  static std::optional<Problem> Decode(const Value& v, std::vector<T>& out) {
    if (v.kind != Value::Kind::kList) return WrongKind(v, "list");
    std::vector<T> result(v.list.size());
    for (size_t i = 0; i < v.list.size(); ++i) {
      if (auto p = Codec<T>::Decode(v.list[i], result[i])) {
        p->message = fmt::format("element {}: {}", i, p->message);
        return p;
      }
    }
    out = std::move(result);
    return std::nullopt;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Value Encode(const std::map<std::string, T>& v) {
    std::vector<ObjectItem> items;
    for (const auto& [k, x] : v) items.push_back(ObjectItem{k, Codec<T>::Encode(x), {}});
    return Value::Object(std::move(items));
  }
  static std::optional<Problem> Decode(const Value& v, std::map<std::string, T>& out) {
    if (v.kind != Value::Kind::kObject) return WrongKind(v, "object");
    std::map<std::string, T> result;
    for (const ObjectItem& item : v.object) {
      if (auto p = Codec<T>::Decode(item.value, result[item.key])) {
        p->message = fmt::format("key \"{}\": {}", item.key, p->message);
        return p;
      }
    }
    out = std::move(result);
    return std::nullopt;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Value Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : Value::Null(); }
  static std::optional<Problem> Decode(const Value& v, std::optional<T>& out) {
    if (v.kind == Value::Kind::kNull) {
      out.reset();
      return std::nullopt;
    }
    T x{};
    if (auto p = Codec<T>::Decode(v, x)) return p;
    out = std::move(x);
    return std::nullopt;
  }
};

// Calls the record's key map: its static HclMap when it has one, else a
// free HclMap(M&, R&) found by argument-dependent lookup (for records
// defined where this package cannot add a member, util/hcl/util_records.h).
template <class M, class R>
void MapRecord(M& m, R& r) {
  using Plain = std::remove_const_t<R>;
  if constexpr (requires { Plain::HclMap(m, r); }) {
    Plain::HclMap(m, r);
  } else {
    HclMap(m, r);
  }
}

// Builds a body from a record.
class Encoder {
 public:
  template <class T>
  void Attr(std::string_view key, const T& v, Omit omit = Omit::kNever) {
    if (Leaves(v, omit)) return;
    body_.AddAttribute(std::string(key), Codec<T>::Encode(v));
  }

  // Whether a field is left out of the text: an absent optional always,
  // an empty value when asked to.
  template <class T>
  static bool Leaves(const T& v, Omit omit) {
    if constexpr (requires { v.has_value(); }) {
      if (!v.has_value()) return true;
    }
    return omit == Omit::kIfEmpty && v == T{};
  }

  template <class R>
  void Block(std::string_view key, const R& r) {
    Encoder inner;
    inner.body_.entries.reserve(4);
    MapRecord(inner, r);
    body_.AddBlock(std::string(key)) = inner.Take();
  }

  template <class R>
  void Block(std::string_view key, const std::optional<R>& r) {
    if (r) Block(key, *r);
  }

  template <class R>
  void Blocks(std::string_view key, const std::vector<R>& rs) {
    body_.entries.reserve(body_.entries.size() + rs.size());
    for (const R& r : rs) Block(key, r);
  }

  Body Take() { return std::move(body_); }

 private:
  Body body_;
};

// Writes a record's text straight away, exactly as Format(Encode(r)) would,
// without building the document in between: large files are written far
// more often than they are inspected as documents.
class TextEncoder {
 public:
  explicit TextEncoder(TextWriter& w) : w_(w) {}

  template <class T>
  void Attr(std::string_view key, const T& v, Omit omit = Omit::kNever) {
    if (Encoder::Leaves(v, omit)) return;
    if constexpr (std::is_same_v<T, std::string>) {
      w_.StringAttribute(key, v);
    } else {
      w_.Attribute(key, Codec<T>::Encode(v));
    }
  }

  template <class R>
  void Block(std::string_view key, const R& r) {
    w_.BeginBlock(key);
    MapRecord(*this, r);
    w_.EndBlock();
  }

  template <class R>
  void Block(std::string_view key, const std::optional<R>& r) {
    if (r) Block(key, *r);
  }

  template <class R>
  void Blocks(std::string_view key, const std::vector<R>& rs) {
    for (const R& r : rs) Block(key, r);
  }

 private:
  TextWriter& w_;
};

// Fills a record from a body; the first problem ends decoding and is kept.
class Decoder {
 public:
  explicit Decoder(const Body& body) : body_(body) {}
  // Decodes a body that the caller gives up: strings move into the record
  // instead of being copied, and are left empty in the body.
  static Decoder Consuming(Body& body) { return Decoder(body, &body); }

  template <class T>
  void Attr(std::string_view key, T& out, Omit = Omit::kNever) {
    if (err_) return;
    const Entry* e = FindAttribute(key);
    if (e == nullptr) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (consumed_ != nullptr && e->value.kind == Value::Kind::kString) {
        out = std::move(consumed_->entries[IndexOf(*e)].value.text);
        return;
      }
    }
    if (auto p = Codec<T>::Decode(e->value, out)) Report(*p, key);
  }

  template <class R>
  void Block(std::string_view key, R& out) {
    if (err_) return;
    if (const Entry* e = SingleBlock(key)) DecodeBlock(*e, out);
  }

  template <class R>
  void Block(std::string_view key, std::optional<R>& out) {
    if (err_) return;
    const Entry* e = SingleBlock(key);
    if (e == nullptr) return;
    R r{};
    if (DecodeBlock(*e, r)) out = std::move(r);
  }

  template <class R>
  void Blocks(std::string_view key, std::vector<R>& out) {
    if (err_) return;
    std::vector<R> result;
    auto blocks = body_.Blocks(key);
    result.reserve(blocks.size());
    for (const Entry* e : blocks) {
      if (!DecodeBlock(*e, result.emplace_back())) return;
    }
    out = std::move(result);
  }

  // The first problem met, as an error with its line and column.
  Status status() const;

 private:
  Decoder(const Body& body, Body* consumed) : body_(body), consumed_(consumed) {}

  size_t IndexOf(const Entry& e) const { return static_cast<size_t>(&e - body_.entries.data()); }

  template <class R>
  bool DecodeBlock(const Entry& e, R& out) {
    if (!e.labels.empty()) {
      Report(Problem{e.pos, fmt::format("block \"{}\" takes no labels", e.name)});
      return false;
    }
    Decoder inner(e.body, consumed_ != nullptr ? &consumed_->entries[IndexOf(e)].body : nullptr);
    MapRecord(inner, out);
    if (inner.err_) {
      err_ = inner.err_;
      return false;
    }
    return true;
  }

  // The attribute with this name, or nullptr. Files written from records
  // list attributes in the order HclMap names them, so the search starts
  // after the attribute found last: decoding a body then costs one look
  // per key instead of a scan of the whole body per key.
  const Entry* FindAttribute(std::string_view key);
  const Entry* Found(size_t k) {
    next_ = k + 1;
    return &body_.entries[k];
  }

  // The one block of this type, or nullptr when there is none or when there
  // is more than one (then reported).
  const Entry* SingleBlock(std::string_view key);

  void Report(const Problem& p, std::string_view key = {});

  const Body& body_;
  Body* consumed_ = nullptr;  // the same body, when strings may be taken from it
  size_t next_ = 0;           // where FindAttribute starts
  std::optional<Error> err_;
};

// The body of a record.
template <class R>
Body Encode(const R& r) {
  Encoder e;
  MapRecord(e, r);
  return e.Take();
}

// Appends the text of a record to `out`, the same as
// AppendFormat(out, Encode(r)). On failure `out` may hold part of the text.
template <class R>
[[nodiscard]] Status AppendEncoded(std::string& out, const R& r) {
  TextWriter w(out);
  TextEncoder e(w);
  MapRecord(e, r);
  return w.Finish();
}

// Fills `out` from a body (see Decoder).
template <class R>
[[nodiscard]] Status Decode(const Body& body, R& out) {
  Decoder d(body);
  MapRecord(d, out);
  return d.status();
}

// The same for a body the caller gives up: its strings move into `out`.
template <class R>
[[nodiscard]] Status Decode(Body&& body, R& out) {
  Decoder d = Decoder::Consuming(body);
  MapRecord(d, out);
  return d.status();
}

}  // namespace rigkit::util::hcl
