/*
 * Helpers over a decoded cluster file: they format a node's address, group the nodes by role, and
 * hand the passwords of a decoded file to the io as secrets.
 */
#include "deploy/cmd/cluster_config.h"

#include <fmt/core.h>

#include "io/api.h"

namespace rigkit::deploy::cmd {

std::string HostPort::String() const { return fmt::format("{}:{}", Hostname, Port); }

std::map<dravin::role::Role::Value, std::vector<Node>> GetRoleNodeMap(const ClusterConfig& config) {
  std::map<dravin::role::Role::Value, std::vector<Node>> out;
  for (const auto& host : config.Hosts) {
    // operator[] makes a role's list when its first node is met, so nodes keep host order, then
    // node order.
    for (const auto& node : host.Nodes) out[node.Role].push_back(node);
  }
  return out;
}

Result<ClusterConfig> DecodeClusterFile(io::API& io, std::string_view text) {
  auto config = UnmarshalClusterConfig(text);
  if (!config) return config;
  std::vector<std::string> secrets;
  if (config->RootPassword) secrets.push_back(*config->RootPassword);
  for (const auto& host : config->Hosts) {
    for (const auto& node : host.Nodes) {
      if (node.Config.Password) secrets.push_back(*node.Config.Password);
    }
  }
  io.Hide(secrets);
  return config;
}

}  // namespace rigkit::deploy::cmd
