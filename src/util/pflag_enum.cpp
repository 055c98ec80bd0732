/*
 * Passes each flag text to the wrapped target, which alone decides what is accepted; without a
 * target the type reads "{}" and every Set fails.
 */
#include "util/pflag_enum.h"

namespace rigkit::util {

Status PflagEnum::Set(std::string_view text) {
  if (!target_) return Fail(Error("PflagEnum target must be a pointer"));
  return target_->UnmarshalFlag(text);
}

std::string PflagEnum::Type() const {
  std::string out = "{";
  if (target_) {
    auto values = target_->FlagValues();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ", ";
      out += values[i];
    }
  }
  return out + "}";
}

}  // namespace rigkit::util
