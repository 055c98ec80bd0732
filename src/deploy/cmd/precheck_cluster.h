// The checks made on a cluster file before any plan is built, and the rule
// that keeps loopback names out of a cluster of several hosts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deploy/cmd/cluster_config.h"
#include "util/error.h"

namespace rigkit::deploy::cmd {

// The value of an environment variable, none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> LookupProcessEnv(const std::string& name);

// Checks the requested cluster against itself and against the existing one.
// When the file gives no root_password and DRAVIN_PASSWORD is set (even
// empty), its value becomes the requested root password; the caller hides it.
[[nodiscard]] Status PreCheckCluster(ClusterConfig& requested, const ClusterConfig& existing,
                                     const EnvLookup& lookupEnv = LookupProcessEnv);

[[nodiscard]] Status checkCreateNodeFields(const Node& node, const std::string& hostname,
                                           const std::optional<std::string>& rootPassword);
[[nodiscard]] Status checkRegisterNodeFields(const Node& node, const std::string& hostname);

// The addresses a name resolves to, as numeric text.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& hostname)>;

// The system resolver (getaddrinfo).
[[nodiscard]] Result<std::vector<std::string>> SystemResolve(const std::string& hostname);

// Fails when a host of the file resolves to a loopback address, unless the
// file names one host only and that host is the local one.
[[nodiscard]] Status checkForLoopbackAddress(const std::vector<Host>& hosts,
                                             const Resolver& resolve = SystemResolve);

}  // namespace rigkit::deploy::cmd
