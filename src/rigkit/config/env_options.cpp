/*
 * Renders the resolved locations on one line; the doubled braces in the format string print as
 * single ones.
 */
#include "rigkit/config/env_options.h"

#include <fmt/core.h>

namespace rigkit::config {

std::string Paths::String() const {
  return fmt::format("&{{ConfigPath:{} StateFilePath:{} CacheFilePath:{} BackupCacheFilePath:{} SessionDir:{} SSHBinaryPath:{}}}",
                     ConfigPath, StateFilePath, CacheFilePath, BackupCacheFilePath, SessionDir, SSHBinaryPath);
}

}  // namespace rigkit::config
