// The answer of `dravinctl query`, and the record of every SQL result the
// suite handles.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "io/output/format.h"

namespace rigkit::dravinctl::outputv1 {

struct Query final : io::output::Formatter {
  std::vector<std::string> Columns;                      // "columns", omitted when empty
  std::vector<std::map<std::string, std::string>> Rows;  // "rows", omitted when empty

  // JSON: the record; human: the result table ("Query OK" without columns,
  // "Empty result set" without rows); quiet: unsupported.
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
  [[nodiscard]] Status UnmarshalJSON(std::string_view data);
};

void ToJSON(nlohmann::ordered_json& j, const Query& q);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, Query& q);

// Texts longer than 60 bytes become their first 57 bytes and "...", the cut
// moved back to the start of a UTF-8 character so no character is split.
std::string truncateString(std::string_view s);

}  // namespace rigkit::dravinctl::outputv1
