// The server configuration keys that the suite manages for every node,
// with their default values.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace rigkit::dravinctl::config {

// A small integer grouping keys; the values in use carry no names.
using KeyTag = int;

struct KeyTags {
  std::vector<KeyTag> values;

  // True when the list holds `tag`.
  bool Has(KeyTag tag) const;
};

// One managed key of a node's server configuration file.
struct Key {
  std::string Name;
  KeyTags Tags;
  std::string DefaultValue;
};

extern const Key& AuditlogsDir;
extern const Key& PlancacheDir;
extern const Key& DataDir;
extern const Key& Port;
extern const Key& TracelogsDir;
extern const Key& PidFile;
extern const Key& BindAddress;

// Every managed key by name.
const std::map<std::string, Key>& ManagedKeys();

}  // namespace rigkit::dravinctl::config
