// The document model of the suite's HCL files: a body of attributes and
// blocks, and the values attributes hold.
//
// Only the part of HCL that configuration files need is modelled: literal
// values (null, booleans, numbers, strings), lists and objects; no
// expressions, functions or templates. Entries keep the order in which they
// were read or added, so a document written back keeps its layout of keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rigkit::util::hcl {

// A place in the source text: 1-based line and column (columns count
// characters, not bytes). Zero for values that were built, not read.
struct Pos {
  int line = 0;
  int column = 0;
};

struct ObjectItem;

// One value. Numbers keep their literal text, so 64-bit integers (signed or
// not) read back exactly; the accessors below convert on demand.
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kList, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;                // the string, or the number's literal
  std::vector<Value> list;         // kList
  std::vector<ObjectItem> object;  // kObject, in source order
  Pos pos;

  static Value Null();
  static Value Bool(bool b);
  static Value String(std::string s);
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  // Infinities and NaN have no HCL form: such a value fails when written.
  static Value Float(double d);
  static Value List(std::vector<Value> items);
  static Value Object(std::vector<ObjectItem> items);

  // The name of a kind as error messages show it ("string", "number", ...).
  static std::string_view KindName(Kind k);

  // Numeric views of a number; false when the number does not fit.
  bool ToInt64(int64_t& out) const;
  bool ToUint64(uint64_t& out) const;
  bool ToDouble(double& out) const;

  // The entry of an object with this key, or nullptr.
  const Value* Field(std::string_view key) const;

  // Equal content; positions are ignored.
  friend bool operator==(const Value& a, const Value& b);
};

struct ObjectItem {
  std::string key;
  Value value;
  Pos pos;

  friend bool operator==(const ObjectItem& a, const ObjectItem& b) { return a.key == b.key && a.value == b.value; }
};

// Defined once ObjectItem is complete: building a Value destroys its vector
// of items, which clang (unlike GCC) instantiates where the body stands.
inline Value Value::Null() { return Value{}; }

struct Entry;

// A sequence of attributes and blocks, as the top level of a file or the
// inside of a block.
struct Body {
  std::vector<Entry> entries;

  // The attribute with this name, or nullptr.
  const Entry* Attribute(std::string_view name) const;
  // Every block of this type, in order.
  std::vector<const Entry*> Blocks(std::string_view type) const;

  // Appends an attribute (the caller keeps names unique).
  void AddAttribute(std::string name, Value value);
  // Appends a block and returns its body to fill.
  Body& AddBlock(std::string type, std::vector<std::string> labels = {});

  friend bool operator==(const Body& a, const Body& b);
};

// One attribute ("name = value") or one block ("type "label" { body }").
struct Entry {
  enum class Kind { kAttribute, kBlock };

  Kind kind = Kind::kAttribute;
  std::string name;                 // attribute name or block type
  Value value;                      // kAttribute
  std::vector<std::string> labels;  // kBlock
  Body body;                        // kBlock
  Pos pos;

  bool IsAttribute() const { return kind == Kind::kAttribute; }
  bool IsBlock() const { return kind == Kind::kBlock; }

  friend bool operator==(const Entry& a, const Entry& b);
};

// True for names that may stand unquoted as attribute names, block types
// and object keys: a letter or "_", then letters, digits, "_" and "-".
bool IsIdentifier(std::string_view s);

}  // namespace rigkit::util::hcl
