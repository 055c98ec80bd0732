// Result records of the suite's own commands that every program prints.
#pragma once

#include <string>

#include "io/output/format.h"

namespace rigkit::outputv1 {

// The resolved locations of the environment, printed by `env`.
struct Env final : io::output::Formatter {
  std::string ConfigFile;
  std::string StateFile;
  std::string CacheFile;
  std::string BackupCacheFile;
  std::string SessionDir;
  std::string SSHBinary;

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

// The program's stamped version, printed by `version`.
struct Version final : io::output::Formatter {
  std::string VersionText;
  std::string CommitHash;

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

// The result of a change with no record of its own.
struct SuccessRecord final : io::output::Formatter {
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

SuccessRecord Success();

// A one-message result: human text only.
struct Text final : io::output::Formatter {
  explicit Text(std::string text) : Value(std::move(text)) {}
  std::string Value;

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

}  // namespace rigkit::outputv1
