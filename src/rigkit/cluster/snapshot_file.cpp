/*
 * Defines the node cache file format once, with SnapshotFileV1 as its sole version.
 */
#include "rigkit/cluster/snapshot_file.h"

namespace rigkit::cluster {

const util::VersionedFile& SnapshotFile() {
  static const util::VersionedFile file =
      util::DefineVersionedFile({[] { return std::make_unique<SnapshotFileV1>(); }});
  return file;
}

}  // namespace rigkit::cluster
