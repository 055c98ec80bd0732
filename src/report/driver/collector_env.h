// What every collect step receives: the host's logger, command runner,
// dravinctl client and file system, and the suite's own facts.
#pragma once

#include <optional>
#include <string>

#include "dravinctl/client/client.h"
#include "rigkit/config/env_options.h"
#include "util/commander/commander.h"

namespace rigkit::io {
class API;
}
namespace rigkit::config {
class StateStore;
}
namespace rigkit::util {
class FileSystem;
}

namespace rigkit::report::driver {

struct CollectorEnv {
  io::API* Logger = nullptr;                       // Logf, Debugf, Sillyf
  util::commander::Commander Exec;                 // the local runner
  std::optional<dravinctl::client::Client> Ctl;    // the local host's, or none
  util::FileSystem* Fs = nullptr;                  // the local file system
  std::string Version;
  std::string CommitHash;
  config::Paths Paths;
  const config::StateStore* State = nullptr;       // the registered hosts, read only
};

}  // namespace rigkit::report::driver
