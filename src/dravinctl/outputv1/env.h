// The answer of `dravinctl env`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "io/output/format.h"
#include "util/user_info.h"

namespace rigkit::dravinctl::outputv1 {

struct Env final : io::output::Formatter {
  std::string DravinctlConfig;             // "dravinctlConfig"
  std::string DefaultInstallDir;           // "defaultInstallDir"
  std::string NodeMetadataFile;            // "nodeMetadataFile"
  std::optional<util::UserInfo> Userinfo;  // "userInfo", null when absent
  std::string User;                        // "user"

  // JSON: the record; human: the key/value table; quiet: unsupported.
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
  [[nodiscard]] Status UnmarshalJSON(std::string_view data);
};

}  // namespace rigkit::dravinctl::outputv1
