// Per-user directories of an application, after the XDG base directory
// conventions: configuration, data and cache homes with one folder named
// after the application, and the runtime directory.
#pragma once

#include <string>
#include <sys/types.h>

#include "util/error.h"

namespace rigkit::util::xdg {

class Dirs {
 public:
  const std::string& CacheHome() const { return cacheHome_; }
  const std::string& ConfigHome() const { return configHome_; }
  const std::string& DataHome() const { return dataHome_; }
  const std::string& AppName() const { return appName_; }

  // <home>/<app>/<file>; the folder is created (mode 0700) when missing.
  [[nodiscard]] Result<std::string> ResolveConfig(const std::string& file) const;
  [[nodiscard]] Result<std::string> ResolveData(const std::string& file) const;
  [[nodiscard]] Result<std::string> ResolveCache(const std::string& file) const;

  // The runtime directory, made (one level, mode 0700) when missing.
  [[nodiscard]] Result<std::string> RuntimeDir() const;
  void OverrideRuntimeDir(std::string dir) { runtimeDir_ = std::move(dir); }

 private:
  friend Result<Dirs> Resolver(const std::string& home, const std::string& appName);
  std::string cacheHome_, configHome_, dataHome_, runtimeDir_, appName_;
};

// Builds the directories for a home directory (HOME when that one cannot be
// examined) and the environment's XDG variables. Never fails.
[[nodiscard]] Result<Dirs> Resolver(const std::string& home, const std::string& appName);

// Creates one directory level when it does not exist.
[[nodiscard]] Status MaybeMkdir(const std::string& dir, mode_t mode);

}  // namespace rigkit::util::xdg
