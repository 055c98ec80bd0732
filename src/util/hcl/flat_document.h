// A document read for decoding only: every attribute and block in one flat
// array, strings left where they stand in the source text.
//
// Reading a large file into Body costs a tree of entries that each embed a
// whole Value, and the allocation and release of all of it; a record wants
// none of that, only its fields. A FlatDocument holds the same entries in a
// fraction of the memory. It keeps no positions: it serves the reads that
// succeed, and a caller that meets a problem reads the text again with
// Parse and Decode (util/hcl/mapping.h) for the message.
//
// A FlatDocument points into the text it was read from: that text must
// outlive it, and nothing taken out of it (records decode into strings of
// their own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/hcl/document.h"

namespace rigkit::util::hcl {

class FlatDocument {
 public:
  // One attribute or block. A block's entries follow it, up to `end`; the
  // next entry of the same body is at `end` (for an attribute, the next
  // index).
  struct Entry {
    uint32_t name_at = 0;
    uint32_t name_size = 0;
    // String and number: the text, in the source or (kInArena) in the
    // arena. List and object: the index in composites(). Bool: 0 or 1.
    uint32_t value_at = 0;
    uint32_t value_size = 0;
    uint32_t end = 0;
    bool block = false;
    Value::Kind kind = Value::Kind::kNull;
    uint8_t flags = 0;
  };
  static constexpr uint8_t kInArena = 1;   // the value's text is in the arena
  static constexpr uint8_t kLabeled = 2;   // a block with labels

  // The body of the whole document: entries [0, size()).
  uint32_t size() const { return static_cast<uint32_t>(entries_.size()); }
  const Entry& operator[](uint32_t k) const { return entries_[k]; }

  std::string_view Name(const Entry& e) const { return source_.substr(e.name_at, e.name_size); }
  // The text of a string or number.
  std::string_view Text(const Entry& e) const {
    std::string_view from = (e.flags & kInArena) != 0 ? std::string_view(arena_) : source_;
    return from.substr(e.value_at, e.value_size);
  }
  // The value of a list or object attribute, read in full.
  const Value& Composite(const Entry& e) const { return composites_[e.value_at]; }

 private:
  friend class FlatBuilder;

  std::string_view source_;
  std::vector<Entry> entries_;
  std::string arena_;             // texts that differ from their source (escapes, "- 1")
  std::vector<Value> composites_;
};

// A large file holds one entry per few dozen bytes of text.
static_assert(sizeof(FlatDocument::Entry) <= 24);

// Reads a whole document as Parse does, accepting and refusing exactly the
// same texts; refused texts fail with Parse's error. Texts of 4 GiB or more
// are refused as well (Parse reads them).
[[nodiscard]] Result<FlatDocument> ParseFlat(std::string_view source);

}  // namespace rigkit::util::hcl
