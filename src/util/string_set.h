// StringSet: an unordered set of distinct strings with a JSON form.
//
// Three states are told apart, as they show in JSON and in the results of
// the set operations: an absent set (a null `const StringSet*`), a set
// without storage (default-made, never added to; JSON null) and a set with
// storage (possibly empty; JSON array). Queries treat the first two as empty.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/error.h"

namespace rigkit::util {

class StringSet {
 public:
  // A set without storage.
  StringSet() = default;

  // Inserts the text, giving the set storage first if it has none.
  void Add(std::string s);
  bool Has(std::string_view s) const;
  // Removes a member and returns true; false when it is not a member.
  bool Remove(std::string_view s);
  std::size_t Size() const;
  bool HasStorage() const { return storage_.has_value(); }

  // The members in no fixed order; nullopt for a set without storage, an
  // empty list for a set with storage and no members.
  std::optional<std::vector<std::string>> Elements() const;

  // New sets; nullopt stands for an absent result. `b` may be null (absent).
  std::optional<StringSet> Copy() const;
  std::optional<StringSet> Union(const StringSet* b) const;
  std::optional<StringSet> Intersect(const StringSet* b) const;
  std::optional<StringSet> Difference(const StringSet* b) const;

  // "null" for a set without storage, else a JSON array of the members.
  std::string MarshalJSON() const;
  // Replaces the storage by the strings of a JSON array (null gives an empty
  // set with storage); anything else fails with the JSON reader's error and
  // leaves the set as it was.
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Storage = std::unordered_set<std::string, Hash, std::equal_to<>>;
  Storage& allocate();
  friend StringSet NewStringSet(const std::vector<std::string>& items);

  std::optional<Storage> storage_;
};

// A set with storage holding the given strings (duplicates collapse).
StringSet NewStringSet(const std::vector<std::string>& items = {});

// The set operations with a receiver that may be absent (null).
std::optional<StringSet> Copy(const StringSet* a);
std::optional<StringSet> Union(const StringSet* a, const StringSet* b);
std::optional<StringSet> Intersect(const StringSet* a, const StringSet* b);
std::optional<StringSet> Difference(const StringSet* a, const StringSet* b);

// nlohmann-json conversions, found by argument-dependent lookup; templates so
// that this header needs no JSON include. from_json throws the JSON
// library's type error on anything but an array of strings or null.
template <class BasicJson>
void to_json(BasicJson& j, const StringSet& s) {
  auto elements = s.Elements();
  if (!elements) {
    j = nullptr;
    return;
  }
  j = BasicJson::array();
  for (auto& e : *elements) j.push_back(std::move(e));
}

template <class BasicJson>
void from_json(const BasicJson& j, StringSet& s) {
  std::vector<std::string> items;
  if (!j.is_null()) items = j.template get<std::vector<std::string>>();
  s = NewStringSet(items);
}

}  // namespace rigkit::util
