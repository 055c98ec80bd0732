/*
 * Set operations over storage that may be absent, a state kept apart from a set that is present
 * but empty. The first insertion creates the storage, and removing the last element leaves it in
 * place. The member operations return nullopt where the result is absent, and the free functions
 * at the end treat a null left operand like an absent set before handing over to them.
 */
#include "util/string_set.h"

#include <nlohmann/json.hpp>

namespace rigkit::util {

StringSet::Storage& StringSet::allocate() {
  if (!storage_) storage_.emplace();
  return *storage_;
}

void StringSet::Add(std::string s) { allocate().insert(std::move(s)); }

bool StringSet::Has(std::string_view s) const { return storage_ && storage_->find(s) != storage_->end(); }

bool StringSet::Remove(std::string_view s) {
  if (!storage_) return false;
  auto it = storage_->find(s);
  if (it == storage_->end()) return false;
  storage_->erase(it);
  return true;
}

std::size_t StringSet::Size() const { return storage_ ? storage_->size() : 0; }

std::optional<std::vector<std::string>> StringSet::Elements() const {
  if (!storage_) return std::nullopt;
  return std::vector<std::string>(storage_->begin(), storage_->end());
}

std::optional<StringSet> StringSet::Copy() const {
  if (!storage_) return std::nullopt;
  return *this;
}

std::optional<StringSet> StringSet::Union(const StringSet* b) const {
  // Qualified because the member Copy hides the free one, which also accepts a null `b`.
  if (!storage_) return util::Copy(b);
  if (b == nullptr || !b->storage_) return Copy();
  StringSet out = *this;
  for (const auto& s : *b->storage_) out.storage_->insert(s);
  return out;
}

std::optional<StringSet> StringSet::Intersect(const StringSet* b) const {
  if (!storage_ || b == nullptr || !b->storage_) return std::nullopt;
  StringSet out;
  // Makes the result present before the loop, which inserts through `storage_` directly: {a} with
  // {b} gives an empty set, not nullopt.
  out.allocate();
  for (const auto& s : *storage_) {
    if (b->Has(s)) out.storage_->insert(s);
  }
  return out;
}

std::optional<StringSet> StringSet::Difference(const StringSet* b) const {
  if (!storage_) return std::nullopt;
  // Nothing to take away, so the result is a copy of the left side; an absent left side has
  // already given nullopt.
  if (b == nullptr || !b->storage_) return Copy();
  StringSet out;
  out.allocate();
  for (const auto& s : *storage_) {
    if (!b->Has(s)) out.storage_->insert(s);
  }
  return out;
}

std::string StringSet::MarshalJSON() const {
  nlohmann::json j;
  to_json(j, *this);
  return j.dump();
}

Status StringSet::UnmarshalJSON(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    // Filled apart from `*this`, so a parse or conversion that throws leaves the current contents
    // as they were.
    StringSet parsed;
    from_json(j, parsed);
    *this = std::move(parsed);
    return Ok();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

StringSet NewStringSet(const std::vector<std::string>& items) {
  StringSet s;
  // Without this, an empty `items` would give an absent set instead of an empty one.
  s.allocate();
  for (const auto& i : items) s.Add(i);
  return s;
}

std::optional<StringSet> Copy(const StringSet* a) { return a ? a->Copy() : std::nullopt; }

std::optional<StringSet> Union(const StringSet* a, const StringSet* b) {
  if (a == nullptr) return Copy(b);
  return a->Union(b);
}

std::optional<StringSet> Intersect(const StringSet* a, const StringSet* b) {
  if (a == nullptr) return std::nullopt;
  return a->Intersect(b);
}

std::optional<StringSet> Difference(const StringSet* a, const StringSet* b) {
  if (a == nullptr) return std::nullopt;
  return a->Difference(b);
}

}  // namespace rigkit::util
