// A directory of local files as a bucket: keys are paths relative to it.
#pragma once

#include <memory>
#include <string>

#include "backup/repository/bucket.h"

namespace rigkit::backup::repository {

// Opens `dir`, which must exist and be a directory. Keys that are absolute,
// empty, or hold a ".." or an empty element are refused (an error of kind
// InvalidKey), so no key leaves the directory.
[[nodiscard]] Result<std::unique_ptr<Bucket>> OpenFileBucket(const std::string& dir);

}  // namespace rigkit::backup::repository
