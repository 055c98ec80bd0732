#include "rigkit/config/config_file.h"

#include <filesystem>

#include "rigkit/config/versioned_io.h"

namespace rigkit::config {

Result<ConfigFileV1> LoadConfigFileFromPath(util::FileSystem& fs, const std::string& path) {
  auto cfg = LoadVersioned<ConfigFileV1>(fs, path);
  if (!cfg) return Fail(Wrapf(cfg.error(), "could not load config file {}", path));
  const auto dir = std::filesystem::path(path).parent_path();
  for (std::string* p : {&cfg->StateFile, &cfg->CacheFile, &cfg->BackupCacheFile, &cfg->RuntimeDir}) {
    if (!p->empty() && (*p)[0] != '/') *p = (dir / *p).string();
  }
  return cfg;
}

}  // namespace rigkit::config
