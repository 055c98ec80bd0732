// A flag over an enumerated value: any type with
//   std::vector<std::string> FlagValues() const;  // accepted texts
//   std::string String() const;                   // current value's text
//   Status UnmarshalFlag(std::string_view);       // set from a text
// (the node role, process state and property types have them).
//
//   Role role;
//   auto flag = NewPflagEnum(&role);   // Set changes `role`
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/pflag.h"

namespace rigkit::util {

// The interface of an enumerated value that PflagEnum fills.
class PflagEnumTarget {
 public:
  virtual ~PflagEnumTarget() = default;
  virtual std::vector<std::string> FlagValues() const = 0;
  virtual std::string String() const = 0;
  [[nodiscard]] virtual Status UnmarshalFlag(std::string_view text) = 0;
};

class PflagEnum final : public PflagValue {
 public:
  explicit PflagEnum(std::unique_ptr<PflagEnumTarget> target) : target_(std::move(target)) {}
  // Hands the text to the target; without a target fails with "PflagEnum
  // target must be a pointer".
  Status Set(std::string_view text) override;
  std::string String() const override { return target_ ? target_->String() : ""; }
  // "{" + the target's flag values joined by ", " + "}".
  std::string Type() const override;

 private:
  std::unique_ptr<PflagEnumTarget> target_;
};

namespace detail {
template <class T>
class PflagEnumRef final : public PflagEnumTarget {
 public:
  explicit PflagEnumRef(T* v) : v_(v) {}
  std::vector<std::string> FlagValues() const override { return v_->FlagValues(); }
  std::string String() const override { return v_->String(); }
  Status UnmarshalFlag(std::string_view text) override { return v_->UnmarshalFlag(text); }

 private:
  T* v_;
};
}  // namespace detail

// A PflagEnum that changes *target; a null target gives a PflagEnum whose
// Set fails.
template <class T>
PflagEnum NewPflagEnum(T* target) {
  if (target == nullptr) return PflagEnum(nullptr);
  return PflagEnum(std::make_unique<detail::PflagEnumRef<T>>(target));
}

}  // namespace rigkit::util
