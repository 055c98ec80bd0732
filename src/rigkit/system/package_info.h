// One server package installed on a host, as its package manager lists it.
#pragma once

#include <string>

namespace rigkit::system {

struct PackageInfo {
  // The package manager's name for it; for tar installs the package's
  // directory.
  std::string Name;
  std::string Version;
  // It holds the dravinctl the host actually uses.
  bool Active = false;

  bool operator==(const PackageInfo&) const = default;
};

}  // namespace rigkit::system
