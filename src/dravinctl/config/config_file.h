// dravinctl's own configuration file, dravinctl.hcl.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/versioned_file.h"

namespace rigkit::dravinctl::config {

// Version 1 of dravinctl.hcl.
struct ConfigFileV1 : util::HclRecord<ConfigFileV1> {
  std::string NodeMetadataFile;   // path of the node metadata file
  std::string DefaultInstallDir;  // default installation directory of nodes
  std::string User;               // a system user name
  std::string SslCaFile;          // path of a certificate-authority file
  bool StderrLogging = false;     // the server's logging to standard error

  int VersionNumber() const override { return 1; }
  Status MigrateFrom(const util::Version&) override { return Ok(); }

  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("nodeMetadataFile", r.NodeMetadataFile);
    m.Attr("defaultInstallDir", r.DefaultInstallDir);
    m.Attr("user", r.User);
    m.Attr("sslCaFile", r.SslCaFile);
    m.Attr("dravinStderrLogging", r.StderrLogging);
  }
};

// The versioned-file definition of dravinctl.hcl.
const util::VersionedFile& ConfigFile();

// Decodes a dravinctl.hcl read from `path` and resolves its relative paths
// (node metadata file, default install directory, CA file) against the
// file's directory. Fails only where decoding fails.
[[nodiscard]] Result<ConfigFileV1> LoadConfigFileFromBytes(std::string_view bytes, std::string_view path);

}  // namespace rigkit::dravinctl::config
