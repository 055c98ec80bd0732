// Running code while the process can open no further descriptor.
#pragma once

#include <functional>

#include "util/error.h"

namespace rigkit::testing {

// Runs `fn` while every open(2) of this process fails with EMFILE: the soft
// limit on open files is lowered and what is still free below it is held
// open. The descriptors and the limit are back when it returns; a failure
// to set this up is returned and `fn` does not run.
//
// `fn` must not assert: run the code under test once beforehand, with
// descriptors to spare, and check its outcome afterwards. The sanitizer
// build's own checks still get the pipes they need inside `fn`.
[[nodiscard]] Status WithoutFreeDescriptors(const std::function<void()>& fn);

}  // namespace rigkit::testing
