// The stored shapes of the node inventory collectors, `nodes` and
// `dravinctlInfo`, and their readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravinctl/outputv1/describe_node.h"
#include "dravinctl/outputv1/env.h"
#include "util/error.h"

namespace rigkit::report::schema {
class ReportReader;
}

namespace rigkit::report::collectors {

// One node of a host: exactly one of Props and Err is set.
struct Node {
  std::string DravinID;                                     // "DravinID"
  std::optional<dravinctl::outputv1::DescribeNode> Props;  // "Props", absent when none
  std::string Err;                                          // "Err", absent when empty
};

// The data of `nodes`, in the order `dravinctl list-nodes` gave.
using NodesOutput = std::vector<Node>;

void to_json(nlohmann::ordered_json& j, const Node& n);
void from_json(const nlohmann::json& j, Node& n);

// What is known of one path on a host. Every key is always written.
struct PathStat {
  std::string Path;      // "path", as given
  std::string Err;       // "err", the last failing step's text
  std::int64_t UID = 0;  // "uid"
  std::string User;      // "user"
  std::int64_t Gid = 0;  // "gid"
  std::string Group;     // "group"
  std::string Perm;      // "perm", "%04o" of the nine permission bits
};

void to_json(nlohmann::ordered_json& j, const PathStat& p);
void from_json(const nlohmann::json& j, PathStat& p);

// The data of `dravinctlInfo`.
struct DravinctlInfo {
  std::optional<dravinctl::outputv1::Env> Env;  // "env", null when `dravinctl env` failed
  std::string EnvErr;                           // "envErr"
  std::optional<PathStat> Binary;               // "Binary"
  std::optional<PathStat> Config;               // "Config"
  std::optional<PathStat> NodeMetadataFile;     // "NodeMetadataFile", null without env
  std::optional<PathStat> LockFile;             // "LockFile", null without env
};

void to_json(nlohmann::ordered_json& j, const DravinctlInfo& d);
void from_json(const nlohmann::json& j, DravinctlInfo& d);

// The stored node list of a host; the report reader's errors unchanged.
[[nodiscard]] Result<NodesOutput> NodesReader(schema::ReportReader& report, const std::string& host);

// Whether `dravinctl` was found on the host when the report was collected.
[[nodiscard]] Result<bool> IsDravinctlInstalled(schema::ReportReader& report, const std::string& host);

}  // namespace rigkit::report::collectors
