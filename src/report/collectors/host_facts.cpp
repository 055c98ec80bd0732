/*
 * Gathers facts about a host, either as copied files or as one JSON value, and reads two of the
 * stored file sets back. HostFactCollectors ties each collecting function to its id; the readers
 * use the same ids to find the stored output. In the collectors that copy files, the first error
 * ends the step through FailedStep and drops what was gathered so far. CollectEthtool and
 * CollectPsutil instead record a failing command or figure and carry on.
 */
#include "report/collectors/host_facts.h"

#include <chrono>

#include "io/api.h"
#include "report/driver/collector_env.h"
#include "report/schema/report_reader.h"
#include "rigkit/config/state_store.h"
#include "rigkit/system/host.h"
#include "util/clock.h"
#include "util/commander/stream.h"
#include "util/file_system.h"
#include "util/host_metrics.h"
#include "util/path.h"
#include "util/regular_file.h"

namespace rigkit::report::collectors {
namespace {

Collected filesOnly(schema::CollectorOutput out) { return {std::move(out), std::nullopt}; }
Collected dataOnly(nlohmann::ordered_json data) {
  schema::CollectorOutput out;
  out.Data = std::move(data);
  return {std::move(out), std::nullopt};
}

// Stores each file under its name relative to dir, so "net/netstat" is read from /proc/net/netstat
// and can later be asked for as "net/netstat". Files under /proc and /sys produce their text when
// read, and their reported size does not tell its length, so they go through AddFileReadOnce
// rather than AddFile.
Collected readAtOnce(driver::CollectorEnv& env, const std::string& dir, const std::vector<std::string>& names) {
  schema::CollectorOutput out;
  for (const auto& name : names) {
    if (auto s = out.AddFileReadOnce(*env.Fs, util::JoinPath(dir, name), name); !s) return FailedStep(s.error());
  }
  return filesOnly(std::move(out));
}

// These key spellings are what stands in stored reports, so renaming one changes the data format
// for whoever reads it.
nlohmann::ordered_json memoryJSON(const util::VirtualMemory& m) {
  return {{"total", m.Total},
          {"available", m.Available},
          {"used", m.Used},
          {"usedPercent", m.UsedPercent},
          {"free", m.Free},
          {"active", m.Active},
          {"inactive", m.Inactive},
          {"wired", m.Wired},
          {"laundry", m.Laundry},
          {"buffers", m.Buffers},
          {"cached", m.Cached},
          {"writeback", m.WriteBack},
          {"dirty", m.Dirty},
          {"writebacktmp", m.WriteBackTmp},
          {"shared", m.Shared},
          {"slab", m.Slab},
          {"sreclaimable", m.SReclaimable},
          {"pagetables", m.PageTables},
          {"swapcached", m.SwapCached},
          {"commitlimit", m.CommitLimit},
          {"committedas", m.CommittedAS},
          {"hightotal", m.HighTotal},
          {"highfree", m.HighFree},
          {"lowtotal", m.LowTotal},
          {"lowfree", m.LowFree},
          {"swaptotal", m.SwapTotal},
          {"swapfree", m.SwapFree},
          {"mapped", m.Mapped},
          {"vmalloctotal", m.VmallocTotal},
          {"vmallocused", m.VmallocUsed},
          {"vmallocchunk", m.VmallocChunk},
          {"hugepagestotal", m.HugePagesTotal},
          {"hugepagesfree", m.HugePagesFree},
          {"hugepagesize", m.HugePageSize}};
}

nlohmann::ordered_json diskJSON(const std::map<std::string, util::DiskIOCounter>& disks) {
  // No disks gives null rather than an empty object. CollectPsutil also writes null for a failed
  // sample, so null alone does not tell the two apart; the log does.
  if (disks.empty()) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, c] : disks) {
    out[name] = {{"readCount", c.ReadCount},
                 {"mergedReadCount", c.MergedReadCount},
                 {"writeCount", c.WriteCount},
                 {"mergedWriteCount", c.MergedWriteCount},
                 {"readBytes", c.ReadBytes},
                 {"writeBytes", c.WriteBytes},
                 {"readTime", c.ReadTime},
                 {"writeTime", c.WriteTime},
                 {"iopsInProgress", c.IopsInProgress},
                 {"ioTime", c.IoTime},
                 {"weightedIO", c.WeightedIO},
                 {"name", c.Name},
                 {"serialNumber", c.SerialNumber},
                 {"label", c.Label}};
  }
  return out;
}


// Takes the whole Result so that a reader's failure passes straight through. The first entry with
// the name decides: if it carries a stored error, that text becomes the returned error and the
// body is not handed out.
Result<schema::FileInfo> fileByName(Result<std::vector<schema::FileInfo>> files, const std::string& name) {
  if (!files) return Fail(files.error());
  for (auto& f : *files) {
    if (f.Path != name) continue;
    if (!f.Err.empty()) return Fail(Error(f.Err));
    // f refers to an element of the vector, not to a local object, so without the explicit move
    // the entry would be copied.
    return std::move(f);
  }
  return Fail(Errorf("{} not found among files", name));
}

Result<std::vector<schema::FileInfo>> storedFiles(schema::ReportReader& report, const std::string& host,
                                                  const std::string& id) {
  auto c = report.Collector(host, id);
  if (!c) return Fail(c.error());
  return (*c)->Files();
}

}  // namespace

const std::vector<std::string>& ProcFileNames() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid. Each name serves both as the path below /proc and as the stored name. The entries under
  // self/ describe the process that reads them, not a database node.
  static const std::vector<std::string> names = {
      "cmdline",     "cpuinfo",      "diskstats",      "interrupts", "mdstat", "meminfo",
      "modules",     "mounts",       "net/netstat",    "self/limits", "self/mountinfo", "softirqs",
      "stat",        "swaps",        "uptime",         "version",    "vmstat"};
  return names;
}

const std::vector<std::string>& TransparentHugepageFileNames() {
  static const std::vector<std::string> names = {"use_zero_page", "defrag", "shmem_enabled", "enabled"};
  return names;
}

Collected CollectProc(const Context&, driver::CollectorEnv& env, const schema::OptValues&) {
  return readAtOnce(env, "/proc", ProcFileNames());
}

Collected CollectTransparentHugepage(const Context&, driver::CollectorEnv& env, const schema::OptValues&) {
  return readAtOnce(env, "/sys/kernel/mm/transparent_hugepage", TransparentHugepageFileNames());
}

Collected CollectProcFs(const Context&, driver::CollectorEnv& env, const schema::OptValues&) {
  schema::CollectorOutput out;
  for (const char* name : {"info", "options", "es_shrinker_info"}) {
    // The two wildcards stand for the file system type and the device. A match such as
    // /proc/fs/ext4/sda1/options is stored by its path below /proc/fs, which keeps the files of
    // several devices apart. A pattern without matches adds nothing and is no error.
    auto matches = env.Fs->Glob(std::string("/proc/fs/*/*/") + name);
    if (!matches) return FailedStep(matches.error());
    for (const auto& m : *matches) {
      if (auto s = out.AddFileReadOnce(*env.Fs, m, util::RelativePath("/proc/fs", m)); !s) return FailedStep(s.error());
    }
  }
  return filesOnly(std::move(out));
}

// Combines the configured limits with those in force: first limits.conf and limits.d, then the
// limits file of each running node's process. The second part needs the dravinctl client, and
// without it the step fails even though the configuration files were already added.
Collected CollectSecurityLimits(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  schema::CollectorOutput out;
  // The host's own configuration, which its admin often keeps as links
  // (into a managed tree): followed, as any reader of it on the host does.
  constexpr auto follow = util::LastLink::Follow;
  if (auto s = out.AddFile(*env.Fs, "/etc/security/limits.conf", "limits.conf", follow); !s) {
    return FailedStep(s.error());
  }
  if (auto s = out.AddAllFilesRecursive(*env.Fs, "/etc/security/limits.d", "limits.d", follow); !s) {
    return FailedStep(s.error());
  }
  if (!env.Ctl) return FailedStep(Error("no dravinctl client for this host"));
  dravinctl::client::ListNodesArgs running;
  running.ProcessState = dravin::process_state::ProcessState::Running;
  auto nodes = env.Ctl->ListNodes(ctx, running);
  if (!nodes) return FailedStep(nodes.error());
  for (const auto& node : *nodes) {
    dravinctl::client::DescribeNodeArgs args;
    args.DravinID = node.DravinID;
    args.PropertyWrapper.Name = dravin::property::Property::DPid;
    auto described = env.Ctl->DescribeNode(ctx, args);
    if (!described) return FailedStep(described.error());
    // A process ID of 0 names no process to look up, so the node is skipped without an error.
    if (described->DPid == 0) continue;
    const std::string path = "/proc/" + std::to_string(described->DPid) + "/limits";
    // A node's process may have ended since it was described; its directory in /proc is then gone,
    // and the node is left out instead of failing the step.
    auto exists = env.Fs->Exists(path);
    if (!exists) return FailedStep(exists.error());
    if (*exists) {
      // Dropping the leading slash makes the stored name relative: "/proc/4321/limits" becomes
      // "proc/4321/limits", beside limits.conf and limits.d.
      if (auto s = out.AddFileReadOnce(*env.Fs, path, path.substr(1)); !s) return FailedStep(s.error());
    }
  }
  return filesOnly(std::move(out));
}

// Runs the command once per interface and stores both streams whatever the outcome; eth0 gives
// eth0_stdout and eth0_stderr. A failing run does not end the step: its error is attached to the
// _stderr entry and the next interface follows. Only a failure to list the interfaces fails the
// collector.
Collected CollectEthtool(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  auto interfaces = util::NetworkInterfaces(*env.Fs);
  if (!interfaces) return FailedStep(interfaces.error());
  schema::CollectorOutput out;
  for (const auto& name : *interfaces) {
    // New buffers for each interface, since output of the previous one would otherwise run into
    // the next. Their contents are taken after Run has returned.
    auto stdoutBuf = std::make_shared<util::commander::BufferWriter>();
    auto stderrBuf = std::make_shared<util::commander::BufferWriter>();
    auto cmd = env.Exec(ctx, "ethtool", {name});
    cmd->SetStdout(stdoutBuf);
    cmd->SetStderr(stderrBuf);
    auto run = cmd->Run();
    out.AddReader(name + "_stdout", schema::NewBytesBody(name + "_stdout", stdoutBuf->Contents()), nullptr);
    out.AddReader(name + "_stderr", schema::NewBytesBody(name + "_stderr", stderrBuf->Contents()),
                  run.ok() ? nullptr : &run.error());
  }
  return filesOnly(std::move(out));
}

// Without a state store the result is an empty array, not null or an error. A host without
// credentials has no "credentials" key at all.
Collected CollectHosts(const Context&, driver::CollectorEnv& env, const schema::OptValues&) {
  nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
  if (env.State != nullptr) {
    for (const auto& h : env.State->Read()) {
      nlohmann::ordered_json j;
      j["host"] = h->Hostname();
      j["localHost"] = h->IsLocal();
      if (auto c = h->GetCredentials()) {
        // The key file stands only as its path; no secret of a host is kept.
        j["credentials"] = {{"Port", c->Port}, {"Username", c->Username}, {"Host", c->Host},
                            {"IdentityFile", c->IdentityFile}};
      }
      j["dravinCtlPath"] = h->DravinctlPath();
      j["dravinConfigFile"] = h->DravinctlConfigPath();
      j["tarInstallDir"] = h->TarInstallDir();
      j["tarInstallState"] = h->TarInstallState();
      hosts.push_back(std::move(j));
    }
  }
  return dataOnly(std::move(hosts));
}

Collected CollectRigkitConfig(const Context&, driver::CollectorEnv& env, const schema::OptValues&) {
  nlohmann::ordered_json j;
  j["version"] = env.Version;
  j["commitHash"] = env.CommitHash;
  const auto& p = env.Paths;
  // One non-empty path is enough for all six to be written, the unset ones as empty strings; with
  // none set the "paths" key is left out.
  if (!(p.ConfigPath.empty() && p.StateFilePath.empty() && p.CacheFilePath.empty() && p.BackupCacheFilePath.empty() &&
        p.SessionDir.empty() && p.SSHBinaryPath.empty())) {
    j["paths"] = {{"configFile", p.ConfigPath},       {"stateFile", p.StateFilePath},
                  {"cacheFile", p.CacheFilePath},     {"backupCacheFile", p.BackupCacheFilePath},
                  {"sessionDir", p.SessionDir},       {"sshBinary", p.SSHBinaryPath}};
  }
  return dataOnly(std::move(j));
}

// Does not fail as a step. A figure that cannot be read is logged, if there is a logger, and keeps
// its starting value: a default-constructed memory record, 0 for a CPU count, null for a disk
// sample. A count of 0 in the report therefore means unknown.
Collected CollectPsutil(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  auto logFailure = [&](const Error& e) {
    if (env.Logger != nullptr) env.Logger->Logf("{}", e.What());
  };
  util::VirtualMemory memory;
  if (auto m = util::ReadVirtualMemory(*env.Fs)) {
    memory = *m;
  } else {
    logFailure(m.error());
  }
  int physical = 0, logical = 0;
  if (auto n = util::PhysicalCores(*env.Fs)) {
    physical = *n;
  } else {
    logFailure(n.error());
  }
  if (auto n = util::LogicalCPUs(*env.Fs)) {
    logical = *n;
  } else {
    logFailure(n.error());
  }
  // Called before and after the wait. Most disk counters only grow, so the difference between the
  // samples gives the activity in between: readBytes of 1000 and then 5096 means 4096 bytes read.
  auto sample = [&] {
    auto d = util::DiskIOCounters(*env.Fs);
    if (!d) logFailure(d.error());
    return d ? diskJSON(*d) : nlohmann::ordered_json(nullptr);
  };
  auto first = sample();
  // When the wait is cut short the reason is logged and the second sample is still taken, so both
  // keys are present but may lie less than a second apart.
  if (!ctx.Time().SleepFor(ctx, std::chrono::seconds(1))) logFailure(ctx.Err().error());
  auto second = sample();
  nlohmann::ordered_json j;
  j["virtualMemory"] = memoryJSON(memory);
  j["numPhysicalCpus"] = physical;
  j["numLogicalCpus"] = logical;
  j["diskIOCounter0"] = std::move(first);
  j["diskIOCounter1"] = std::move(second);
  return dataOnly(std::move(j));
}

// The rows are filled by position, so the order of Collector's members gives each flag its
// meaning. The third flag is false for just the two rows whose functions draw on env's own state
// and settings, hosts and rigkitConfig.
std::vector<Collector> HostFactCollectors() {
  return {
      {ids::Ethtool, "Collects information about each network interface on the host", false, false, true, {},
       CollectEthtool},
      {ids::Hosts, "Collect information about cluster's hosts", false, false, false, {}, CollectHosts},
      {ids::Proc, "Collects diagnostic files from /proc", false, false, true, {}, CollectProc},
      {ids::ProcFs, "Collects diagnostic files from /proc/fs", false, false, true, {}, CollectProcFs},
      {ids::Psutil, "Collects system and process information about the host", false, false, true, {}, CollectPsutil},
      {ids::RigkitConfig, "Collects rigkit's configuration and version", false, false, false, {}, CollectRigkitConfig},
      {ids::SecurityLimits, "Collects /etc/security/limits.conf", false, false, true, {}, CollectSecurityLimits},
      {ids::TransparentHugepage, "Collects files from /sys/kernel/mm/transparent_hugepage", false, false, true, {},
       CollectTransparentHugepage},
  };
}

Result<std::vector<schema::FileInfo>> ProcReader(schema::ReportReader& report, const std::string& host) {
  return storedFiles(report, host, ids::Proc);
}

// Loads the whole stored set for each call and keeps one entry; to get several files, call
// ProcReader once and search its result. The name is one of ProcFileNames, subdirectory included.
Result<schema::FileInfo> ProcFileReader(schema::ReportReader& report, const std::string& host, const std::string& name) {
  return fileByName(ProcReader(report, host), name);
}

Result<std::vector<schema::FileInfo>> TransparentHugepageReader(schema::ReportReader& report, const std::string& host) {
  return storedFiles(report, host, ids::TransparentHugepage);
}

Result<schema::FileInfo> TransparentHugepageFileReader(schema::ReportReader& report, const std::string& host,
                                                       const std::string& name) {
  return fileByName(TransparentHugepageReader(report, host), name);
}

}  // namespace rigkit::report::collectors
