// A database node as the suite sees it: what dravinctl list-nodes reports,
// with the registered host whose dravinctl reported it.
#pragma once

#include <cstdint>
#include <string>

#include "dravin/process_state/process_state.h"
#include "dravin/recovery_state/recovery_state.h"
#include "dravin/role/role.h"
#include "rigkit/system/host.h"

namespace rigkit::cluster {

struct Node {
  std::string DravinID;
  dravin::role::Role Role;
  int64_t Port = 0;
  dravin::process_state::ProcessState ProcessState;
  bool IsConnectable = false;
  std::string Version;
  dravin::recovery_state::RecoveryState RecoveryState;
  int64_t AvailabilityGroup = 0;
  std::string BindAddress;
  std::string NodeID;
  system::HostPtr Host;

  // "<hostname>:<port> (<first 10 characters of the Dravin ID>)"
  std::string String() const;
};

}  // namespace rigkit::cluster
