// The global flags as parsed, and the locations the start-up resolves.
#pragma once

#include <string>
#include <vector>

namespace rigkit::config {

// A zero value means the flag was not given.
struct EnvOptions {
  std::string ConfigPath;           // --config (an existing file, absolute)
  std::string StateFilePath;        // --state-file
  std::string CacheFilePath;        // --cache-file
  std::string BackupCacheFilePath;  // --backup-cache
  std::string RuntimeDir;           // --runtime-dir (an existing directory, absolute)
  bool Yes = false;
  bool JSON = false;
  int Verbosity = 0;
  int Parallelism = 0;
  bool SkipUserCheck = false;  // set for `env` and `version`
  std::vector<std::string> Wrench;
  int MaxSSHSessionsPerHost = 0;
};

// Printed by `env`.
struct Paths {
  std::string ConfigPath;
  std::string StateFilePath;
  std::string CacheFilePath;
  std::string BackupCacheFilePath;
  std::string SessionDir;
  std::string SSHBinaryPath;

  // "&{ConfigPath:... StateFilePath:... ...}"
  std::string String() const;
};

}  // namespace rigkit::config
