// The small answers: create-node, register-node, print-sync-vars, version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "io/output/format.h"

namespace rigkit::dravinctl::outputv1 {

// The ID dravinctl gave a created node. Prints only as JSON.
struct CreateNode final : io::output::Formatter {
  std::string DravinID;  // "dravinId"

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
  [[nodiscard]] Status UnmarshalJSON(std::string_view data);
};

// The ID of a node taken over by register-node. Prints only as JSON.
struct RegisterNode final : io::output::Formatter {
  std::string DravinID;  // "dravinId"

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
  [[nodiscard]] Status UnmarshalJSON(std::string_view data);
};

// The server variables kept in step across the cluster.
struct ListSyncVars final : io::output::Formatter {
  std::vector<std::string> SyncVars;  // "syncVars"

  // JSON: the record; human: the names one per line.
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
  [[nodiscard]] Status UnmarshalJSON(std::string_view data);
};

struct Version final : io::output::Formatter {
  std::string Version;     // "version", omitted when empty
  std::string CommitHash;  // "commitHash", omitted when empty

  // JSON: the record; human: "Version: %s\nCommit: %s\n".
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
  [[nodiscard]] Status UnmarshalJSON(std::string_view data);
};

}  // namespace rigkit::dravinctl::outputv1
