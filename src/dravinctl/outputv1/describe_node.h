// The answer of `dravinctl describe-node`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "dravin/process_state/process_state.h"
#include "dravin/property/property.h"
#include "dravin/recovery_state/recovery_state.h"
#include "dravin/role/role.h"
#include "io/output/format.h"

namespace rigkit::dravinctl::outputv1 {

using StringMap = std::map<std::string, std::string>;

// Every key is left out of the JSON form when its value is empty.
struct DescribeNode : io::output::Formatter {
  std::string DravinID;                                 // "dravinId"
  dravin::role::Role Role;                              // "role"
  std::int64_t Port = 0;                                // "port"
  std::string BindAddress;                              // "bindAddress"
  dravin::process_state::ProcessState ProcessState;     // "processState"
  std::string Version;                                  // "version"
  std::string DravinConfig;                             // "dravinConfig"
  std::string Datadir;                                  // "datadir"
  std::string Plancachedir;                             // "plancachedir"
  std::string Tracelogsdir;                             // "tracelogsdir"
  std::string Auditlogsdir;                             // "auditlogsdir"
  std::int64_t Pid = 0;                                 // "pid"
  std::int64_t DPid = 0;                                // "dpid"
  std::string Dravind;                                  // "dravind"
  std::string NodeID;                                   // "nodeID"
  std::optional<bool> AutoRestartEnabled;               // "autoRestartEnabled"
  std::optional<bool> IsConnectable;                    // "isConnectable"
  dravin::recovery_state::RecoveryState RecoveryState;  // "recoveryState"
  std::int64_t AvailabilityGroup = 0;                   // "availabilityGroup"
  std::optional<StringMap> Config;                      // "config"
  std::optional<StringMap> Variables;                   // "variables"
  // The one property to print; set by whoever asks for it, never decoded.
  dravin::property::PropertyWrapper Only;

  // JSON: the record; human: the property named by Only (FormatQuiet), else
  // the key/value table; quiet: unsupported.
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;

  // The bytes of the one property named by Only; nothing for Unspecified,
  // Host and absent values.
  std::string FormatQuiet() const;

  [[nodiscard]] Status UnmarshalJSON(std::string_view data);
};

void ToJSON(nlohmann::ordered_json& j, const DescribeNode& d);
[[nodiscard]] Status FromJSON(const nlohmann::json& j, DescribeNode& d);

// One map entry and a newline for a key; for an empty key, the sorted
// two-column table of all entries (empty output for an empty map).
std::string formatKeyValues(const StringMap& m, std::string_view key);

}  // namespace rigkit::dravinctl::outputv1
