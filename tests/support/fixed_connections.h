// A connection manager for tests that hands out fixed connections by host
// name; connecting and raising privileges do nothing.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/system/connection/connection.h"

namespace rigkit::testing {

// Tests fill the public map before use, and both lookups go through it: HostRunner asks Connection
// first and takes the runner from what it finds, so the two fail alike for an unknown host.
class FixedConnections final : public config::connection_manager::ConnectionManager {
 public:
  // Keyed by exactly what the host's Hostname() returns; another name for the same host is not
  // found.
  std::map<std::string, std::shared_ptr<system::connection::Connection>> conns;

  Status Close(const Context&) override { return Ok(); }
  Status Connect(const Context&, const system::HostPtr&) override { return Ok(); }
  Result<std::shared_ptr<system::connection::Connection>> Connection(const system::HostPtr& host) override {
    auto it = conns.find(host->Hostname());
    // find rather than operator[], which would insert a null pointer and report success.
    if (it == conns.end()) return Fail(Errorf("no connection to {}", host->Hostname()));
    return it->second;
  }
  Result<std::string> ControlPath(const system::HostPtr&) override { return Fail(Error("no control path")); }
  Result<util::commander::Commander> HostRunner(const system::HostPtr& host) override {
    auto c = Connection(host);
    if (!c) return Fail(c.error());
    return (*c)->Commander();
  }
  Status SetPrivilege(const Context&, const system::HostPtr&, config::connection_manager::Privilege,
                      const config::connection_manager::PromptFunc&) override {
    return Ok();
  }
};

}  // namespace rigkit::testing
