// Filling records from a FlatDocument (util/hcl/flat_document.h).
//
// The same mapping as Decoder's, key for key: a record decoded from the
// flat form of a text equals the record decoded from its Body. What it does
// not give is the message of a problem: at the first one it stops, and the
// caller reads the text with Parse and Decode to learn what is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/hcl/document.h"
#include "util/hcl/flat_document.h"
#include "util/hcl/mapping.h"

namespace rigkit::util::hcl {

class FlatDecoder {
 public:
  // Decodes the body of entries [begin, end) of `doc`.
  FlatDecoder(const FlatDocument& doc, uint32_t begin, uint32_t end)
      : doc_(doc), begin_(begin), end_(end), next_(begin) {}

  template <class T>
  void Attr(std::string_view key, T& out, Omit = Omit::kNever) {
    if (failed_) return;
    const FlatDocument::Entry* e = FindAttribute(key);
    if (e == nullptr) return;
    if constexpr (std::is_same_v<T, std::string>) {
      if (e->kind == Value::Kind::kString) {
        out.assign(doc_.Text(*e));
        return;
      }
    }
    if (e->kind == Value::Kind::kList || e->kind == Value::Kind::kObject) {
      if (Codec<T>::Decode(doc_.Composite(*e), out)) failed_ = true;
      return;
    }
    if (Codec<T>::Decode(Scalar(*e), out)) failed_ = true;
  }

  template <class R>
  void Block(std::string_view key, R& out) {
    if (failed_) return;
    if (auto k = SingleBlock(key)) DecodeBlock(*k, out);
  }

  template <class R>
  void Block(std::string_view key, std::optional<R>& out) {
    if (failed_) return;
    auto k = SingleBlock(key);
    if (!k) return;
    R r{};
    if (DecodeBlock(*k, r)) out = std::move(r);
  }

  template <class R>
  void Blocks(std::string_view key, std::vector<R>& out) {
    if (failed_) return;
    size_t count = 0;
    for (uint32_t k = begin_; k < end_; k = doc_[k].end) {
      if (IsBlock(k, key)) ++count;
    }
    std::vector<R> result;
    result.reserve(count);
    for (uint32_t k = begin_; k < end_; k = doc_[k].end) {
      if (IsBlock(k, key) && !DecodeBlock(k, result.emplace_back())) return;
    }
    out = std::move(result);
  }

  // False once a problem was met; what was decoded is then of no use.
  bool ok() const { return !failed_; }

 private:
  bool IsBlock(uint32_t k, std::string_view key) const { return doc_[k].block && doc_.Name(doc_[k]) == key; }

  template <class R>
  bool DecodeBlock(uint32_t k, R& out) {
    const FlatDocument::Entry& e = doc_[k];
    if ((e.flags & FlatDocument::kLabeled) != 0) {
      failed_ = true;
      return false;
    }
    FlatDecoder inner(doc_, k + 1, e.end);
    MapRecord(inner, out);
    if (inner.failed_) failed_ = true;
    return !failed_;
  }

  // The attribute with this name, or nullptr; searched from after the one
  // found last, as Decoder does.
  const FlatDocument::Entry* FindAttribute(std::string_view key) {
    uint32_t start = next_;
    for (uint32_t k = start; k < end_; k = doc_[k].end) {
      if (!doc_[k].block && doc_.Name(doc_[k]) == key) return Found(k);
    }
    for (uint32_t k = begin_; k < start; k = doc_[k].end) {
      if (!doc_[k].block && doc_.Name(doc_[k]) == key) return Found(k);
    }
    return nullptr;
  }
  const FlatDocument::Entry* Found(uint32_t k) {
    next_ = doc_[k].end;
    return &doc_[k];
  }

  // The one block of this type; nothing when there is none, or when there
  // is more than one (a problem).
  std::optional<uint32_t> SingleBlock(std::string_view key) {
    std::optional<uint32_t> found;
    for (uint32_t k = begin_; k < end_; k = doc_[k].end) {
      if (!IsBlock(k, key)) continue;
      if (found) {
        failed_ = true;
        return std::nullopt;
      }
      found = k;
    }
    return found;
  }

  Value Scalar(const FlatDocument::Entry& e) const {
    Value v;
    v.kind = e.kind;
    if (e.kind == Value::Kind::kBool) {
      v.boolean = e.value_at != 0;
    } else if (e.kind == Value::Kind::kString || e.kind == Value::Kind::kNumber) {
      v.text = doc_.Text(e);
    }
    return v;
  }

  const FlatDocument& doc_;
  uint32_t begin_;
  uint32_t end_;
  uint32_t next_;
  bool failed_ = false;
};

// Fills `out` from a flat document; false at the first problem (see
// FlatDecoder), and `out` is then of no use.
template <class R>
[[nodiscard]] bool DecodeFlat(const FlatDocument& doc, R& out) {
  FlatDecoder d(doc, 0, doc.size());
  MapRecord(d, out);
  return d.ok();
}

}  // namespace rigkit::util::hcl
