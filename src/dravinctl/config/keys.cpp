/*
 * Fills the table of managed keys during static initialisation. Each public reference is bound to
 * the map entry that newKey creates for it, so the references and ManagedKeys show the same
 * objects.
 */
#include "dravinctl/config/keys.h"

#include <algorithm>

#include <fmt/core.h>

#include "util/fatal.h"

namespace rigkit::dravinctl::config {

namespace {

// Built on first use, so that the public values below can refer to it from
// any translation unit's start-up.
std::map<std::string, Key>& managedKeys() {
  static std::map<std::string, Key> keys;
  return keys;
}

const Key& newKey(std::string name, std::vector<KeyTag> tags, std::string defaultValue) {
  // Map nodes stay put as others are added, so the returned reference holds for the map's
  // lifetime. On a repeated name emplace keeps the first entry, which is why inserted is checked.
  auto [it, inserted] = managedKeys().emplace(name, Key{name, KeyTags{std::move(tags)}, std::move(defaultValue)});
  if (!inserted) util::Fatal(fmt::format("duplicate key name: {}", name));
  return it->second;
}

}  // namespace

bool KeyTags::Has(KeyTag tag) const { return std::find(values.begin(), values.end(), tag) != values.end(); }

const Key& AuditlogsDir = newKey("auditlogsdir", {1, 3}, "auditlogs");
const Key& PlancacheDir = newKey("plancachedir", {1, 3}, "plancache");
const Key& DataDir = newKey("datadir", {1, 3}, "data");
const Key& Port = newKey("port", {}, "3306");
const Key& TracelogsDir = newKey("tracelogsdir", {1, 3}, "tracelogs");
const Key& PidFile = newKey("pid_file", {2, 4}, "dravind.pid");
const Key& BindAddress = newKey("bind_address", {5}, "0.0.0.0");

const std::map<std::string, Key>& ManagedKeys() { return managedKeys(); }

}  // namespace rigkit::dravinctl::config
