#include "rigkit/config/config_file.h"

#include <filesystem>

#include "util/fatal.h"

namespace rigkit::config {

const util::VersionedFile& ConfigFile() {
  static const util::VersionedFile file =
      util::DefineVersionedFile({[] { return std::make_unique<ConfigFileV1>(); }});
  return file;
}

Result<ConfigFileV1> LoadConfigFileFromPath(util::FileSystem& fs, const std::string& path) {
  // The operator's own file, named by them: what they hand over, a pipe
  // included, is read as it is (the files the suite keeps are read only
  // as regular files).
  auto bytes = fs.ReadFile(path);
  if (!bytes) {
    return Fail(Wrapf(Wrapf(bytes.error(), "could not read file {}", path), "could not load config file {}", path));
  }
  auto record = ConfigFile().Unmarshal(*bytes);
  if (!record) return Fail(Wrapf(record.error(), "could not load config file {}", path));
  auto* loaded = util::RecordAs<ConfigFileV1>(*record);
  if (loaded == nullptr) util::Fatal("Unexpected config version loaded from disk");
  ConfigFileV1 cfg = std::move(*loaded);
  const auto dir = std::filesystem::path(path).parent_path();
  for (std::string* p : {&cfg.StateFile, &cfg.CacheFile, &cfg.BackupCacheFile, &cfg.RuntimeDir}) {
    if (!p->empty() && (*p)[0] != '/') *p = (dir / *p).string();
  }
  return cfg;
}

}  // namespace rigkit::config
