// A simulated cluster whose hosts all live on the management host: each
// registered host is a local host with its own dravinctl configuration file
// that makes the simulator play that host, so several hosts can be started
// and stopped without SSH.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/config/env.h"
#include "support/dravinctl_world.h"

namespace rigkit::cluster_access_test {

class LocalCluster {
 public:
  // Registers hosts named `registered`; `unregistered` exist only in the
  // world (the cluster knows them, the suite does not).
  static Result<std::unique_ptr<LocalCluster>> Create(const std::vector<std::string>& registered,
                                                      const std::vector<std::string>& unregistered = {});

  testing::DravinctlWorld& World() { return *world_; }
  config::Env& Env() { return env_; }
  system::HostPtr Host(const std::string& name) const { return hosts_.at(name); }
  // Human text or JSON for everything printed from now on.
  void SetJSON(bool json);
  std::string Out() const { return out_->Contents(); }
  void ClearOut() { out_->Clear(); }
  // A fresh snapshot over the registered hosts, optionally through `lister`.
  void ResetSnapshot(std::optional<cluster::NodeLister> lister = std::nullopt);

  // The subcommands the simulator answered on `host` (empty: all hosts), in
  // call order, each with its arguments after the subcommand.
  std::vector<std::string> Ran(const std::string& host = "");

 private:
  LocalCluster() = default;
  std::optional<testing::DravinctlWorld> world_;
  std::map<std::string, system::HostPtr> hosts_;
  system::HostList registered_;
  std::shared_ptr<io::BufferWriter> out_ = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::BufferWriter> log_ = std::make_shared<io::BufferWriter>();
  config::Env env_;
};

}  // namespace rigkit::cluster_access_test
