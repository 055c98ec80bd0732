// The environment that keeps everything a program of the suite reads and
// writes of its own (configuration, state, caches, runtime files, temporary
// files) under one scratch directory of the test, so that no run reads the
// machine's files or leaves any behind.
#pragma once

#include <map>
#include <string>

namespace rigkit::testing {

// HOME is `root`; the XDG directories and TMPDIR are its config, data,
// cache, run and tmp. Making the directories is the caller's part: each
// harness makes those its programs need, with its own modes.
inline std::map<std::string, std::string> ProgramHomeEnv(const std::string& root) {
  return {{"HOME", root},
          {"XDG_CONFIG_HOME", root + "/config"},
          {"XDG_DATA_HOME", root + "/data"},
          {"XDG_CACHE_HOME", root + "/cache"},
          {"XDG_RUNTIME_DIR", root + "/run"},
          {"TMPDIR", root + "/tmp"}};
}

}  // namespace rigkit::testing
