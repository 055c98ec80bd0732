/*
 * Translates node and path records between their C++ structs and the JSON stored in a report, and
 * reads them back for a given host. Writing goes through ordered_json, which keeps keys in
 * insertion order. Decoding resets its target first and throws a json type error on a wrong shape,
 * while the two readers at the end fetch a collector's output by name and hand failures back as a
 * Result.
 */
#include "report/collectors/nodes.h"

#include "report/schema/report_reader.h"

namespace rigkit::report::collectors {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Id 302 is the one nlohmann itself uses for a value of the wrong type, so these errors look like
// those thrown by get<T>().
[[noreturn]] void typeError(const std::string& what, const json& j) {
  throw json::type_error::create(302, what, &j);
}

// A missing or null key leaves out as it was, which is the default since callers reset the struct
// first; a value of the wrong type throws.
template <class T>
void read(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

// Absent and null both become nullopt, matching the null that to_json writes for an unset path.
std::optional<PathStat> optionalPathStat(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<PathStat>();
}

}  // namespace

void to_json(ordered_json& j, const Node& n) {
  j = ordered_json::object();
  j["DravinID"] = n.DravinID;
  if (n.Props) {
    ordered_json props;
    dravinctl::outputv1::ToJSON(props, *n.Props);
    j["Props"] = std::move(props);
  }
  // Err and Props are left out rather than written as null, unlike the fields of DravinctlInfo.
  if (!n.Err.empty()) j["Err"] = n.Err;
}

void from_json(const json& j, Node& n) {
  n = Node{};
  if (!j.is_object()) typeError("node must be an object", j);
  read(j, "DravinID", n.DravinID);
  read(j, "Err", n.Err);
  if (auto it = j.find("Props"); it != j.end() && !it->is_null()) {
    dravinctl::outputv1::DescribeNode d;
    // FromJSON reports failure by its return value; it is rethrown here because from_json can
    // signal only by exception.
    if (auto s = dravinctl::outputv1::FromJSON(*it, d); !s) typeError(s.error().What(), *it);
    n.Props = std::move(d);
  }
}

void to_json(ordered_json& j, const PathStat& p) {
  // The list becomes a JSON object, not an array, because each element is a pair whose first item
  // is a string.
  j = ordered_json{{"path", p.Path}, {"err", p.Err},   {"uid", p.UID},  {"user", p.User},
                   {"gid", p.Gid},   {"group", p.Group}, {"perm", p.Perm}};
}

void from_json(const json& j, PathStat& p) {
  p = PathStat{};
  if (!j.is_object()) typeError("path record must be an object", j);
  read(j, "path", p.Path);
  read(j, "err", p.Err);
  read(j, "uid", p.UID);
  read(j, "user", p.User);
  read(j, "gid", p.Gid);
  read(j, "group", p.Group);
  read(j, "perm", p.Perm);
}

void to_json(ordered_json& j, const DravinctlInfo& d) {
  j = ordered_json::object();
  if (d.Env) {
    ordered_json env = ordered_json::object();
    env["dravinctlConfig"] = d.Env->DravinctlConfig;
    env["defaultInstallDir"] = d.Env->DefaultInstallDir;
    env["nodeMetadataFile"] = d.Env->NodeMetadataFile;
    if (d.Env->Userinfo) {
      env["userInfo"] = {{"uid", d.Env->Userinfo->UID}, {"gid", d.Env->Userinfo->GID}};
    } else {
      env["userInfo"] = nullptr;
    }
    env["user"] = d.Env->User;
    j["env"] = std::move(env);
  } else {
    j["env"] = nullptr;
  }
  j["envErr"] = d.EnvErr;
  // Writes null for an unset path, so all four keys are present in each record.
  auto stat = [&](const char* key, const std::optional<PathStat>& p) {
    if (p) {
      j[key] = *p;
    } else {
      j[key] = nullptr;
    }
  };
  stat("Binary", d.Binary);
  stat("Config", d.Config);
  stat("NodeMetadataFile", d.NodeMetadataFile);
  stat("LockFile", d.LockFile);
}

void from_json(const json& j, DravinctlInfo& d) {
  d = DravinctlInfo{};
  if (!j.is_object()) typeError("dravinctlInfo must be an object", j);
  if (auto it = j.find("env"); it != j.end() && !it->is_null()) {
    dravinctl::outputv1::Env env;
    // UnmarshalJSON takes text, so the already parsed value is dumped and parsed a second time.
    if (auto s = env.UnmarshalJSON(it->dump()); !s) typeError(s.error().What(), *it);
    d.Env = std::move(env);
  }
  read(j, "envErr", d.EnvErr);
  d.Binary = optionalPathStat(j, "Binary");
  d.Config = optionalPathStat(j, "Config");
  d.NodeMetadataFile = optionalPathStat(j, "NodeMetadataFile");
  d.LockFile = optionalPathStat(j, "LockFile");
}

Result<NodesOutput> NodesReader(schema::ReportReader& report, const std::string& host) {
  auto c = report.Collector(host, "nodes");
  if (!c) return Fail(c.error());
  NodesOutput nodes;
  if (auto s = schema::UnmarshalInto(**c, nodes); !s) return Fail(s.error());
  return nodes;
}

Result<bool> IsDravinctlInstalled(schema::ReportReader& report, const std::string& host) {
  auto c = report.Collector(host, "dravinctlInfo");
  if (!c) return Fail(c.error());
  auto info = schema::DecodeShared<DravinctlInfo>(**c);
  if (!info) return Fail(info.error());
  // Binary can be set while its Path is empty: CollectDravinctlInfo stores such a record when the
  // lookup finds nothing, so both checks are needed.
  return (*info)->Binary.has_value() && !(*info)->Binary->Path.empty();
}

}  // namespace rigkit::report::collectors
