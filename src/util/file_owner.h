// The owner and group of a path, by number and by name.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/error.h"

namespace rigkit::util {

class FileSystem;

// The numeric owner and group (following symbolic links).
[[nodiscard]] Result<std::pair<std::int64_t, std::int64_t>> GetFileUIDGid(FileSystem& fs, const std::string& path);

// The owner's user name and the group's name from the system's user and
// group databases.
[[nodiscard]] Result<std::pair<std::string, std::string>> GetFileOwner(FileSystem& fs, const std::string& path);

}  // namespace rigkit::util
