// Tiny server packages built by the tests with the real tools (dpkg-deb,
// rpmbuild, tar): a `dravinctl` and a marker file, under a name and version
// of the test's choosing.
#pragma once

#include <map>
#include <string>

#include "util/error.h"

namespace rigkit::testing {

struct ServerPackage {
  // The package name ("dravin-server7.0.15") or, for tar.gz, the top-level
  // directory ("dravin-server-7.0.15").
  std::string name;
  // Debian: the whole version ("1:7.0.15-1"); RPM: VERSION; tar: unused.
  std::string version;
  // RPM: RELEASE.
  std::string release = "1";
  // Files of the package, relative to its install directory
  // (/opt/<name> for Debian and RPM, the top-level directory for tar), with
  // their text; every file is executable. Empty: a `dravinctl` that prints
  // nothing and a marker file.
  std::map<std::string, std::string> files;
  // Debian: a postinst script; RPM: a %post body in Lua. Empty: none.
  std::string postInstall;
  // Debian: the dpkg-deb compression ("xz", "gzip", "zstd", "none").
  std::string compression = "xz";
};

// The files of a package whose `dravinctl` is the simulator playing `host`
// of the world in `worldDir` and reporting `version` (see the simulator's
// README).
std::map<std::string, std::string> SimDravinctlFiles(const std::string& version, const std::string& worldDir,
                                                     const std::string& host);

// Builds the package in `dir`; the package file's path. Fails naming the
// missing tool.
[[nodiscard]] Result<std::string> BuildDeb(const std::string& dir, const ServerPackage& pkg);
[[nodiscard]] Result<std::string> BuildRpm(const std::string& dir, const ServerPackage& pkg);
[[nodiscard]] Result<std::string> BuildTarGz(const std::string& dir, const ServerPackage& pkg);

}  // namespace rigkit::testing
