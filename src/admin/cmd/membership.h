// The membership commands: bootstrap-aggregator, add-aggregator, add-leaf,
// remove-aggregator, remove-leaf, show-aggregators and show-leaves. Each
// makes at most one dravinctl call, on the master aggregator's host (for
// bootstrap-aggregator on the node's own host), and only reads the cluster
// snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dravinctl/client/args.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "rigkit/outputv1/node_records.h"
#include "util/pflag.h"

namespace rigkit::admin::cmd {

struct AddAggregatorOptions {
  std::string CtlHost;
  std::string AggregatorHost;
  util::PflagDravinID DravinID;
  util::PflagPort Port;
  std::string User = "root";
  util::PflagRequiredString Password;
};

struct AddLeafOptions {
  std::string CtlHost;
  std::string LeafHost;
  util::PflagDravinID DravinID;
  util::PflagPort Port;
  std::string User = "root";
  util::PflagRequiredString Password;
  std::int64_t AvailabilityGroup = 0;
};

struct BootstrapAggregatorOptions {
  std::string CtlHost;
  util::PflagDravinID DravinID;
  bool Force = false;
};

struct RemoveAggregatorOptions {
  std::string CtlHost;
  util::PflagDravinID DravinID;
  std::string AggregatorHost;
  util::PflagPort Port;
};

struct RemoveLeafOptions {
  std::string CtlHost;
  util::PflagDravinID DravinID;
  std::string LeafHost;
  util::PflagPort Port;
  bool Force = false;
};

struct ShowAggregatorsOptions {
  std::string CtlHost;
};

struct ShowLeavesOptions {
  std::string CtlHost;
};

std::unique_ptr<rigkit::cmd::Command> AddAggregator(std::shared_ptr<config::Env> env);
std::unique_ptr<rigkit::cmd::Command> AddLeaf(std::shared_ptr<config::Env> env);
std::unique_ptr<rigkit::cmd::Command> BootstrapAggregator(std::shared_ptr<config::Env> env);
std::unique_ptr<rigkit::cmd::Command> RemoveAggregator(std::shared_ptr<config::Env> env);
std::unique_ptr<rigkit::cmd::Command> RemoveLeaf(std::shared_ptr<config::Env> env);
std::unique_ptr<rigkit::cmd::Command> ShowAggregators(std::shared_ptr<config::Env> env);
std::unique_ptr<rigkit::cmd::Command> ShowLeaves(std::shared_ptr<config::Env> env);

// The flag rules of the two remove commands, each with its fixed message.
[[nodiscard]] Status CheckRemoveAggregatorFlags(const RemoveAggregatorOptions& o);
[[nodiscard]] Status CheckRemoveLeafFlags(const RemoveLeafOptions& o);

// The plan of remove-leaf on the master's host.
std::string removeLeafCommitMessage(const std::string& masterHost, const dravinctl::client::RemoveLeafArgs& args);

// The master aggregators among the nodes of every registered host; a host
// that cannot list its nodes fails the whole answer.
[[nodiscard]] Result<std::vector<outputv1::Node>> getMasterNodes(config::Env& env);

}  // namespace rigkit::admin::cmd
