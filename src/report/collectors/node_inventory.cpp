/*
 * Asks the dravinctl client and the host's file system what is installed, and returns it as the
 * JSON data of a collector. A node that cannot be described, or a path that cannot be examined,
 * leaves its error text in its own record while the rest is still collected. The records are
 * turned into JSON by the to_json functions declared in nodes.h.
 */
#include "report/collectors/node_inventory.h"

#include <fmt/format.h>

#include "report/driver/collector_env.h"
#include "util/file_owner.h"
#include "util/file_system.h"
#include "util/fs_lookpath.h"

namespace rigkit::report::collectors {

PathStat getPathStat(util::FileSystem& fs, const std::string& path) {
  PathStat p;
  p.Path = path;
  // The three lookups run independently, so one failure leaves the other fields filled; Err then
  // holds the last failure's text, not the first.
  if (auto ids = util::GetFileUIDGid(fs, path); ids) {
    p.UID = ids->first;
    p.Gid = ids->second;
  } else {
    p.Err = ids.error().What();
  }
  if (auto owner = util::GetFileOwner(fs, path); owner) {
    p.User = owner->first;
    p.Group = owner->second;
  } else {
    p.Err = owner.error().What();
  }
  if (auto st = fs.Stat(path); st) {
    // The mask drops the file type and the setuid, setgid and sticky bits: mode 0100644 gives
    // "0644" and 04755 gives "0755".
    p.Perm = fmt::format("{:04o}", st->mode & 0777);
  } else {
    p.Err = st.error().What();
  }
  return p;
}

Collected CollectNodes(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  if (!env.Ctl) return {std::nullopt, Error("no dravinctl client")};
  auto listed = env.Ctl->ListNodes(ctx);
  if (!listed) return {std::nullopt, listed.error()};
  NodesOutput nodes;
  for (const auto& n : *listed) {
    Node node;
    node.DravinID = n.DravinID;
    auto d = env.Ctl->DescribeNode(ctx, {.DravinID = n.DravinID});
    if (d) {
      node.Props = std::move(*d);
    } else {
      // Keeps the node in the list with its error, so one unreachable node does not hide the
      // others.
      node.Err = d.error().What();
    }
    nodes.push_back(std::move(node));
  }
  schema::CollectorOutput out;
  out.Data = nlohmann::ordered_json::array();
  for (const auto& n : nodes) out.Data->push_back(n);
  return {std::move(out), std::nullopt};
}

Collected CollectDravinctlInfo(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  dravinctl::client::Config cfg;
  if (env.Ctl) cfg = env.Ctl->GetConfig();
  const std::string program = cfg.BinaryPath.empty() ? "dravinctl" : cfg.BinaryPath;
  std::string binary;
  if (auto found = util::FsLookPathIfExists(*env.Fs, program); found) {
    binary = *found;
  } else if (program.find('/') != std::string::npos && env.Fs->Stat(program)) {
    // A configured program that exists but cannot be run is examined, so
    // that its record shows why, rather than read as no dravinctl at all.
    binary = program;
  }

  DravinctlInfo info;
  // When nothing was found, binary is empty and so is the record's Path, which
  // IsDravinctlInstalled reads as not installed.
  info.Binary = getPathStat(*env.Fs, binary);
  auto e = env.Ctl ? env.Ctl->Env(ctx) : Result<dravinctl::outputv1::Env>(Fail(Error("no dravinctl client")));
  if (!e) {
    info.EnvErr = e.error().What();
    // Without the env answer, the client's own configured path stands in, and the metadata and
    // lock records stay unset.
    info.Config = getPathStat(*env.Fs, cfg.ConfigPath);
  } else {
    info.Config = getPathStat(*env.Fs, e->DravinctlConfig);
    info.NodeMetadataFile = getPathStat(*env.Fs, e->NodeMetadataFile);
    info.LockFile = getPathStat(*env.Fs, e->NodeMetadataFile + ".lock");
    // Moved last, because the lines above still read paths from e.
    info.Env = std::move(*e);
  }
  schema::CollectorOutput out;
  out.Data = info;
  return {std::move(out), std::nullopt};
}

}  // namespace rigkit::report::collectors
