// The auto-restart mode of a node, as dravinctl names it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravin/enum_names.h"

namespace rigkit::dravinctl::dravind_safe::auto_restart {

class AutoRestart : public dravin::NamedEnum<AutoRestart> {
 public:
  enum Value : std::int64_t { Unspecified = 0, Enable = 1, Disable = 2, StagedEnable = 3 };

  constexpr AutoRestart() = default;
  constexpr AutoRestart(Value v) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return v_; }

  static const dravin::EnumNames& Names();

  // The values offered on the command line: enable, disable, stagedenable.
  std::vector<std::string> FlagValues() const;
  Status UnmarshalFlag(std::string_view text);

 private:
  friend class dravin::NamedEnum<AutoRestart>;
  Value v_ = Unspecified;
};

}  // namespace rigkit::dravinctl::dravind_safe::auto_restart
