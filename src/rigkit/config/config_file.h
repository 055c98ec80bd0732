// The suite configuration file rigkit.hcl, written by the operator and only
// read by the suite.
#pragma once

#include <string>

#include "util/error.h"
#include "util/hcl/hcl.h"
#include "util/versioned_file.h"

namespace rigkit::util {
class FileSystem;
}

namespace rigkit::config {

struct ConfigFileV1 : util::HclRecord<ConfigFileV1> {
  std::string StateFile;
  std::string CacheFile;
  std::string BackupCacheFile;
  std::string RuntimeDir;
  std::string User;
  int Parallelism = 0;
  int MaxSSHSessionsPerHost = 0;

  int VersionNumber() const override { return 1; }
  // The first version: nothing to migrate from.
  Status MigrateFrom(const util::Version&) override { return Ok(); }

  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    using util::hcl::Omit;
    c.Attr("state", r.StateFile, Omit::kIfEmpty);
    c.Attr("cache", r.CacheFile, Omit::kIfEmpty);
    c.Attr("backupCache", r.BackupCacheFile, Omit::kIfEmpty);
    c.Attr("runtimeDir", r.RuntimeDir, Omit::kIfEmpty);
    c.Attr("user", r.User, Omit::kIfEmpty);
    c.Attr("parallelism", r.Parallelism, Omit::kIfEmpty);
    c.Attr("maxSSHSessionsPerHost", r.MaxSSHSessionsPerHost, Omit::kIfEmpty);
  }
};

// The definition of rigkit.hcl.
const util::VersionedFile& ConfigFile();

// Loads the configuration file; relative paths in it are taken relative to
// the file's directory.
[[nodiscard]] Result<ConfigFileV1> LoadConfigFileFromPath(util::FileSystem& fs, const std::string& path);

}  // namespace rigkit::config
