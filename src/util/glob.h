// Glob patterns over whole texts: "*" any run of characters, "?" one
// character, "[a-z]" a class with ranges ("[!...]" negated), "{a,b}" one
// of the alternatives, "\" escapes the next character. No character is a
// separator. Characters are UTF-8 code points.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::util {

class Glob {
 public:
  // Compiles a pattern; an unclosed class or brace, an empty class or a
  // trailing backslash fails with a message naming the problem.
  [[nodiscard]] static Result<Glob> Compile(std::string_view pattern);

  bool Match(std::string_view text) const;
  const std::string& Pattern() const { return pattern_; }

  struct Impl;

 private:
  Glob() = default;
  std::string pattern_;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace rigkit::util
