// A simulated cluster for the named queries: hosts played by the dravinctl
// simulator, connectors whose clients run it as a real program, and an
// environment whose snapshot and connection manager reach those hosts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_connector/host_connector.h"
#include "io/streams.h"
#include "rigkit/cluster/node.h"
#include "rigkit/config/env.h"
#include "support/dravinctl_world.h"
#include "util/context.h"

namespace rigkit::testing::sim {
struct World;
}  // namespace rigkit::testing::sim

namespace rigkit::queries::testing {

// The standard cluster: h1 holds the master aggregator (3306) and a child
// aggregator (3307); h2 holds leaves of group 1, h3 leaves of group 2, on
// 3306 and 3307; redundancy 2; database "db" with 4 partitions.
struct StandardCluster {
  std::string master, child;
  std::string leaf1a, leaf1b;  // h2
  std::string leaf2a, leaf2b;  // h3
};

class QueryWorldTest : public ::testing::Test {
 protected:
  void SetUp() override;

  rigkit::testing::DravinctlWorld& World() { return *world_; }
  // A host of the world with its --config file naming it.
  void AddHost(const std::string& host);
  std::string ConfigPath(const std::string& host) const;
  StandardCluster MakeStandardCluster();

  // A connector for a node, its client running the simulator locally.
  host_connector::NodeConnector Connector(const std::string& host, const std::string& dravinId) const;
  // A snapshot node on a host registered under `hostname`.
  cluster::Node NodeOn(const std::string& hostname, const std::string& dravinId, int64_t port) const;

  // The statements sent so far, in order.
  std::vector<std::string> Statements();
  // How many statements equal `sql`.
  size_t CountOf(const std::string& sql);

  // An environment over hosts h1..h3 as local hosts.
  config::Env& Env();
  std::string Out() const { return out_->Contents(); }

  std::optional<rigkit::testing::DravinctlWorld> world_;
  std::shared_ptr<io::BufferWriter> out_ = std::make_shared<io::BufferWriter>();
  std::shared_ptr<config::Env> env_;
  std::vector<std::string> hosts_;
};

// A context that never ends, for calls whose test is not about cancelling.
const Context& Bg();

// A query world holding the standard cluster before each test starts.
class StandardClusterTest : public QueryWorldTest {
 protected:
  void SetUp() override;
  // A connector for the master aggregator.
  host_connector::NodeConnector Master() const { return Connector("h1", c_.master); }
  // Changes the simulator's world in place.
  void EditWorld(const std::function<void(rigkit::testing::sim::World&)>& fn);

  StandardCluster c_;
};

}  // namespace rigkit::queries::testing
