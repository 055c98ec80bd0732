// Reading a file entry's body whole.
#pragma once

#include <string>

#include "util/error.h"
#include "util/file_system.h"

namespace rigkit::report::collectors {

// The whole body from its start.
[[nodiscard]] Result<std::string> ReadBody(util::File& body);

}  // namespace rigkit::report::collectors
