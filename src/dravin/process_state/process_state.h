// Whether a node's server process runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravin/enum_names.h"

namespace rigkit::dravin::process_state {

class ProcessState : public NamedEnum<ProcessState> {
 public:
  enum Value : std::int64_t { Unspecified = 0, Running = 1, Stopped = 2, Unknown = 3 };

  constexpr ProcessState() = default;
  constexpr ProcessState(Value v) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return v_; }

  static const EnumNames& Names();

  // The values offered on the command line: running, stopped, unknown.
  std::vector<std::string> FlagValues() const;
  Status UnmarshalFlag(std::string_view text);

 private:
  friend class NamedEnum<ProcessState>;
  Value v_ = Unspecified;
};

}  // namespace rigkit::dravin::process_state
