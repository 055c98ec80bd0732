// YAML form of Role, for the programs that read and write YAML files. Kept
// apart so that only they pull in the YAML library.
#pragma once

#include <yaml-cpp/yaml.h>

#include "dravin/role/role.h"

namespace rigkit::dravin::role {

// Reads the role from a YAML scalar; the reader's own error is returned
// unchanged, an unknown name fails as in JSON and resets to Unspecified.
inline Status UnmarshalYAML(const YAML::Node& node, Role& out) {
  std::string s;
  try {
    s = node.as<std::string>();
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  }
  return out.FromName(s);
}

inline YAML::Node MarshalYAML(const Role& r) { return YAML::Node(r.MarshalYAML()); }

}  // namespace rigkit::dravin::role
