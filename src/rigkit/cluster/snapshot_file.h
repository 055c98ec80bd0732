// The node cache file rigkit-cache.hcl: the hostname on which each node was
// last seen, kept between runs so that lookups visit the likely host first.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "util/hcl/hcl.h"
#include "util/versioned_file.h"

namespace rigkit::cluster {

struct SnapshotFileRecordV1 {
  std::string DravinID;
  std::string Hostname;
  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    c.Attr("dravinid", r.DravinID);
    c.Attr("hostname", r.Hostname);
  }
};

struct SnapshotFileV1 : util::HclRecord<SnapshotFileV1> {
  std::string MasterID;
  std::vector<SnapshotFileRecordV1> Nodes;  // sorted by Dravin ID
  int VersionNumber() const override { return 1; }
  // The first version: nothing to migrate from.
  Status MigrateFrom(const util::Version&) override { return Ok(); }
  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    c.Attr("masterid", r.MasterID);
    c.Blocks("node", r.Nodes);
  }
};

// The definition of rigkit-cache.hcl.
const util::VersionedFile& SnapshotFile();

}  // namespace rigkit::cluster
