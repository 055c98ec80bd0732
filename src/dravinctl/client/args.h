// Argument records of the client's operations. A field counts as not given
// when it holds its zero value, unless it is optional. Passwords are plain
// here; only their sealed form reaches a command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dravin/process_state/process_state.h"
#include "dravin/property/property.h"
#include "dravin/role/role.h"

namespace rigkit::dravinctl::client {

struct AddAggregatorArgs {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
};

struct AddLeafArgs {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::int64_t AvailabilityGroup = 0;
};

struct BootstrapAggregatorArgs {
  std::string Host;
  std::string DravinID;
};

struct ChangeRootPasswordArgs {
  std::vector<std::string> DravinIDs;
  bool All = false;
  std::optional<std::string> Password;  // present and empty counts as given
  bool FixSecureKey = false;
};

struct CreateNodeArgs {
  std::string AuditlogsDir;
  std::string BaseInstallDir;
  std::string ConfigPath;
  std::string DataDir;
  bool NoStart = false;
  bool DisableAutoRestart = false;
  std::optional<std::string> Password;
  std::string PlancacheDir;
  std::int64_t Port = 0;
  std::string TracelogsDir;
  std::string BindAddress;
  std::int64_t Timeout = 0;  // seconds
};

struct DeleteNodeArgs {
  std::vector<std::string> DravinIDs;
  bool All = false;
  bool Stop = false;
};

struct DescribeNodeArgs {
  std::string DravinID;
  dravin::property::PropertyWrapper PropertyWrapper;  // Unspecified: the whole record
};

struct EnableHighAvailabilityArgs {
  std::string User;
  std::string Password;
  bool SkipDiskCheck = false;
  bool SkipColocateCheck = false;
};

struct ListNodesArgs {
  dravin::role::Role Role;                           // Unspecified: any
  dravin::process_state::ProcessState ProcessState;  // Unspecified: any
  std::int64_t AvailabilityGroup = 0;                // 0: any
};

struct OptimizeArgs {
  bool NoNuma = false;
  std::optional<std::int64_t> MemoryPercentage;
};

struct PrintSecureNodePasswordArgs {
  std::string DravinID;
};

struct QueryArgs {
  std::string DravinID;
  std::string SQL;
  std::chrono::nanoseconds RowTimeout{0};  // 0: none
  bool DisableStrictMode = false;
};

struct RegisterNodeArgs {
  std::string ConfigPath;
  std::string AuditlogsDir;
  std::string DataDir;
  std::string PlancacheDir;
  std::string TracelogsDir;
  std::int64_t Port = 0;
  std::string PidFile;
  std::string Password;
  bool Force = false;
};

struct RemoveAggregatorArgs {
  std::string Host;
  std::int64_t Port = 0;
};

struct RemoveLeafArgs {
  std::string Host;
  std::int64_t Port = 0;
  bool Force = false;
};

struct RestartNodeArgs {
  std::vector<std::string> DravinIDs;
  bool All = false;
  bool DisableAutoRestart = false;
};

struct ShowAggregatorsArgs {};
struct ShowLeavesArgs {};

struct StartNodeArgs {
  std::vector<std::string> DravinIDs;
  dravin::role::Role Role;
  bool All = false;
  bool DisableAutoRestart = false;
};

struct StopNodeArgs {
  std::vector<std::string> DravinIDs;
  dravin::role::Role Role;
  bool All = false;
};

struct UpdateConfigArgs {
  std::vector<std::string> DravinIDs;
  bool All = false;
  std::string Key;
  std::string Value;
  bool Global = false;
  bool Reset = false;
};

// A duration as dravinctl reads it: unit letters, largest unit first
// ("1m30s", "2h0m0s", "500ms", "1.5s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace rigkit::dravinctl::client
