// The record of dravinctl's node state file.
#pragma once

#include <string>
#include <vector>

#include "util/encrypt.h"
#include "util/hcl/util_records.h"
#include "util/versioned_file.h"

namespace rigkit::dravinctl::config {

// One "node" block.
struct StateNodeV1 {
  std::string DravinConfigPath;  // the node's server configuration file
  util::EncryptedBlob Password;  // the node's root password, sealed
  std::string TransactionMarker;

  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("dravinConfigPath", r.DravinConfigPath);
    m.Block("password", r.Password);
    m.Attr("transactionMarker", r.TransactionMarker, util::hcl::Omit::kIfEmpty);
  }
  bool operator==(const StateNodeV1&) const = default;
};

// Version 1 of the node state file.
struct StateFileV1 : util::HclRecord<StateFileV1> {
  std::vector<StateNodeV1> Nodes;
  std::string Secure;

  int VersionNumber() const override { return 1; }
  Status MigrateFrom(const util::Version&) override { return Ok(); }

  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Blocks("node", r.Nodes);
    m.Attr("secure", r.Secure);
  }
};

// The versioned-file definition of the node state file.
const util::VersionedFile& StateFile();

}  // namespace rigkit::dravinctl::config
