// Random identifiers.
#pragma once

#include <string>

namespace rigkit::util {

// A random (version 4) UUID in its 36-character lower-case text form.
std::string NewUUID();

}  // namespace rigkit::util
