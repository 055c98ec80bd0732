// Result records of the server-package commands.
#pragma once

#include <string>
#include <vector>

#include "io/output/format.h"

namespace rigkit::outputv1 {

// One installed server package on one host.
struct Package {
  std::string Host;
  std::string Package;
  std::string Version;
  bool Active = false;
};

// The installed server packages of the registered hosts.
struct ListVersions final : io::output::Formatter {
  std::vector<outputv1::Package> Packages;

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

}  // namespace rigkit::outputv1
