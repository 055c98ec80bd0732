// How far a node has come back after a restart.
#pragma once

#include <cstdint>

#include "dravin/enum_names.h"

namespace rigkit::dravin::recovery_state {

class RecoveryState : public NamedEnum<RecoveryState> {
 public:
  enum Value : std::int64_t { Unknown = 0, Online = 1, Recovering = 2, RecoveryFailed = 3 };

  constexpr RecoveryState() = default;
  constexpr RecoveryState(Value v) : v_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return v_; }

  static const EnumNames& Names();

 private:
  friend class NamedEnum<RecoveryState>;
  Value v_ = Unknown;
};

}  // namespace rigkit::dravin::recovery_state
