// The dravinctl client of one host: runs `dravinctl --json --yes
// [--config F] <subcommand> <flags>` through the host's command runner and
// decodes the one JSON record it prints.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravinctl/client/args.h"
#include "dravinctl/outputv1/describe_node.h"
#include "dravinctl/outputv1/env.h"
#include "dravinctl/outputv1/members.h"
#include "dravinctl/outputv1/nodes.h"
#include "dravinctl/outputv1/query.h"
#include "dravinctl/outputv1/simple.h"
#include "util/commander/commander.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::system::connection {
class Connection;
}

namespace rigkit::dravinctl::client {

// Returned by operations whose whole subcommand needs a newer dravinctl.
inline const Error ErrDravinctlAPIVersionNotSupported = Error::Sentinel(
    "The target version of dravinctl does not support this feature.  Please upgrade to a newer version of "
    "dravin-server.");

// Where dravinctl lives on a host.
struct Config {
  std::string BinaryPath;  // empty: "dravinctl", found through the host's search path
  std::string ConfigPath;  // empty: no --config is passed

  bool operator==(const Config&) const = default;
};

// Registers texts that must never be shown, in output or log: the I/O
// manager's Hide. A client that has none refuses every operation that would
// put a password, even a sealed one, on a command line.
using HideFunc = std::function<void(const std::vector<std::string>&)>;

class Client {
 public:
  // A client running dravinctl through `comm` as it stands now (a runner
  // wrapped for sudo later does not reach this client).
  static Client New(util::commander::Commander comm, Config config, HideFunc hide);
  // A client of the host behind `conn`, running dravinctl through the
  // connection's runner as it stands now.
  static Client New(const system::connection::Connection& conn, Config config, HideFunc hide);

  Config GetConfig() const;

  // The program and arguments every client of `config` runs for `args`.
  static std::vector<std::string> CommandLine(const Config& config, const std::vector<std::string>& args);

  // Whether the program path resolves on the host: false only when the
  // host's look-up ran to its end and found nothing; a look-up that was cut
  // short (context, transport) is returned as its error.
  [[nodiscard]] Result<bool> BinaryExists(const Context& ctx) const;

  // Asks dravinctl each time; 1 when the run or its answer fails.
  std::uint64_t APIVersion(const Context& ctx) const;

  // Makes this client (and its later copies) keep the API version it learns
  // in `cell`, shared with other clients of the same dravinctl, and take it
  // from there; 0 in the cell means "not asked yet". A failed answer still
  // stays with this client alone. A null cell: the client's own cache only.
  void ShareAPIVersion(std::shared_ptr<std::atomic<std::uint64_t>> cell);

  [[nodiscard]] Status AddAggregator(const Context& ctx, const AddAggregatorArgs& args) const;
  [[nodiscard]] Status AddLeaf(const Context& ctx, const AddLeafArgs& args) const;
  [[nodiscard]] Status BootstrapAggregator(const Context& ctx, const BootstrapAggregatorArgs& args) const;
  [[nodiscard]] Status ChangeRootPassword(const Context& ctx, const ChangeRootPasswordArgs& args) const;
  // The new node's ID.
  [[nodiscard]] Result<std::string> CreateNode(const Context& ctx, const CreateNodeArgs& args) const;
  [[nodiscard]] Status DeleteNode(const Context& ctx, const DeleteNodeArgs& args) const;
  // The record, with Only set to the property asked for.
  [[nodiscard]] Result<outputv1::DescribeNode> DescribeNode(const Context& ctx, const DescribeNodeArgs& args) const;
  [[nodiscard]] Status EnableHighAvailability(const Context& ctx, const EnableHighAvailabilityArgs& args) const;
  [[nodiscard]] Result<outputv1::Env> Env(const Context& ctx) const;
  [[nodiscard]] Result<std::vector<outputv1::Node>> ListNodes(const Context& ctx,
                                                              const std::optional<ListNodesArgs>& args = {}) const;
  [[nodiscard]] Status Optimize(const Context& ctx, const OptimizeArgs& args) const;
  // The host's secure key bytes.
  [[nodiscard]] Result<std::string> PrintSecureKey(const Context& ctx) const;
  // The node's root password sealed under the host's secure key (the
  // cipher text); open it with the key from PrintSecureKey.
  [[nodiscard]] Result<std::string> PrintSecureNodePassword(const Context& ctx,
                                                            const PrintSecureNodePasswordArgs& args) const;
  [[nodiscard]] Result<std::vector<std::string>> PrintSyncVars(const Context& ctx) const;
  [[nodiscard]] Result<outputv1::Query> Query(const Context& ctx, const QueryArgs& args) const;
  // The registered node's ID.
  [[nodiscard]] Result<std::string> RegisterNode(const Context& ctx, const RegisterNodeArgs& args) const;
  [[nodiscard]] Status RemoveAggregator(const Context& ctx, const RemoveAggregatorArgs& args) const;
  [[nodiscard]] Status RemoveLeaf(const Context& ctx, const RemoveLeafArgs& args) const;
  [[nodiscard]] Status RestartNode(const Context& ctx, const RestartNodeArgs& args) const;
  [[nodiscard]] Result<std::vector<outputv1::Aggregator>> ShowAggregators(const Context& ctx) const;
  [[nodiscard]] Result<std::vector<outputv1::Leaf>> ShowLeaves(const Context& ctx) const;
  [[nodiscard]] Status StartNode(const Context& ctx, const StartNodeArgs& args) const;
  [[nodiscard]] Status StopNode(const Context& ctx, const StopNodeArgs& args) const;
  [[nodiscard]] Status UpdateConfig(const Context& ctx, const UpdateConfigArgs& args) const;
  // The host's secure key bytes, made on the host when it had none.
  [[nodiscard]] Result<std::string> UpsertSecureKey(const Context& ctx) const;
  [[nodiscard]] Result<outputv1::Version> Version(const Context& ctx) const;

 private:
  Client(util::commander::Commander comm, std::string binary_path, std::string config_path, HideFunc hide);
  friend Client newClient(util::commander::Commander comm, std::string binary_path, std::string config_path,
                          HideFunc hide);

  // Runs one subcommand; its standard output on success.
  [[nodiscard]] Result<std::string> exec(const Context& ctx, const std::vector<std::string>& args) const;
  // The cached API version (asked again while it reads 0).
  std::uint64_t getAPIVersion(const Context& ctx) const;
  // Seals a password under the host's secure key and registers both texts
  // as secrets; `upsert` makes the key when the host has none.
  [[nodiscard]] Result<std::string> encryptPassword(const Context& ctx, const std::string& password,
                                                    bool upsert) const;

  util::commander::Commander comm_;
  std::string binaryPath_;
  std::string configPath_;
  std::vector<std::string> defaultArgs_;
  HideFunc hide_;
  // Shared by copies of one client; filled by whoever asks first.
  std::shared_ptr<std::atomic<std::uint64_t>> apiVersion_;
  // Shared with the host's other clients, when set.
  std::shared_ptr<std::atomic<std::uint64_t>> sharedAPIVersion_;
  // The host's secure key once it has sealed a password, shared by copies:
  // a run that seals many passwords on one host (a leaf added after
  // another) reads it once. The key only ever comes into being, so a copy
  // read earlier in the run stays the host's key.
  struct KeyCache {
    std::mutex mu;
    std::optional<std::string> key;
  };
  std::shared_ptr<KeyCache> secureKey_;
};

// New with the two paths given apart.
Client newClient(util::commander::Commander comm, std::string binary_path, std::string config_path, HideFunc hide);

}  // namespace rigkit::dravinctl::client
