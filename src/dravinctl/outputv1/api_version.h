// The answer of `dravinctl api-version`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "io/output/format.h"

namespace rigkit::dravinctl::outputv1 {

struct APIVersion final : io::output::Formatter {
  std::uint64_t Version = 0;  // "version"

  // JSON: the record; human: the number and a newline; quiet: unsupported.
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;

  // Reads {"version": 7} and, from older programs, {"version": "V7"}.
  [[nodiscard]] Status UnmarshalJSON(std::string_view data);

  // Reads the older text form alone.
  [[nodiscard]] Status UnmarshalJSONOld(std::string_view data);
};

}  // namespace rigkit::dravinctl::outputv1
