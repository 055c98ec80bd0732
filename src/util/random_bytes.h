// Random bytes from the kernel's generator, for keys, nonces and names.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace rigkit::util {

[[nodiscard]] Result<std::string> RandomBytes(std::size_t n);

}  // namespace rigkit::util
