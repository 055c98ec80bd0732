/*
 * Builds the definition on the first call and returns that same object afterwards, with
 * StateFileV1 as its single version.
 */
#include "dravinctl/config/state_file.h"

namespace rigkit::dravinctl::config {

const util::VersionedFile& StateFile() {
  static const util::VersionedFile file =
      util::DefineVersionedFile({[] { return std::make_unique<StateFileV1>(); }});
  return file;
}

}  // namespace rigkit::dravinctl::config
