/*
 * Turns kernel text files, read through the caller's FileSystem, into plain structs and counts.
 * The readers of meminfo, cpuinfo and diskstats fetch the whole file, split it into lines and pass
 * over those they cannot use, so a call fails only when its main file or directory cannot be read.
 * Disk labels and serial numbers are extras, left empty when they cannot be had. Nothing is kept
 * between calls.
 */
#include "util/host_metrics.h"

#include <set>
#include <utility>

#include "util/file_system.h"
#include "util/number_text.h"
#include "util/path.h"
#include "util/text.h"

namespace rigkit::util {
namespace {

// "key<blanks>: value" lines of /proc/cpuinfo and /proc/meminfo.
std::pair<std::string, std::string> keyValue(std::string_view line) {
  // The first colon splits the line, so later ones stay in the value. A line without a colon gives
  // an empty key, which matches none of the names the callers look for.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return {TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1))};
}

}  // namespace

Result<std::vector<std::string>> NetworkInterfaces(FileSystem& fs) {
  auto entries = fs.ReadDir("/sys/class/net");
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  return names;
}

Result<VirtualMemory> ReadVirtualMemory(FileSystem& fs) {
  auto text = fs.ReadFile("/proc/meminfo");
  if (!text) return Fail(text.error());
  VirtualMemory m;
  std::uint64_t memAvailable = 0;
  bool haveAvailable = false;
  // Names are compared whole below, so a "SwapCached" line does not also fill Cached. MemAvailable
  // goes to a local first, because a missing line has to be told apart from a reported 0.
  const std::pair<const char*, std::uint64_t*> fields[] = {
      {"MemTotal", &m.Total},         {"MemFree", &m.Free},
      {"Active", &m.Active},          {"Inactive", &m.Inactive},
      {"Buffers", &m.Buffers},        {"Cached", &m.Cached},
      {"Writeback", &m.WriteBack},    {"Dirty", &m.Dirty},
      {"WritebackTmp", &m.WriteBackTmp}, {"Shmem", &m.Shared},
      {"Slab", &m.Slab},              {"SReclaimable", &m.SReclaimable},
      {"PageTables", &m.PageTables},  {"SwapCached", &m.SwapCached},
      {"CommitLimit", &m.CommitLimit}, {"Committed_AS", &m.CommittedAS},
      {"HighTotal", &m.HighTotal},    {"HighFree", &m.HighFree},
      {"LowTotal", &m.LowTotal},      {"LowFree", &m.LowFree},
      {"SwapTotal", &m.SwapTotal},    {"SwapFree", &m.SwapFree},
      {"Mapped", &m.Mapped},          {"VmallocTotal", &m.VmallocTotal},
      {"VmallocUsed", &m.VmallocUsed}, {"VmallocChunk", &m.VmallocChunk},
      {"HugePages_Total", &m.HugePagesTotal}, {"HugePages_Free", &m.HugePagesFree},
      {"Hugepagesize", &m.HugePageSize}, {"MemAvailable", &memAvailable},
  };
  for (const auto& line : SplitText(*text, '\n')) {
    auto [key, value] = keyValue(line);
    if (key.empty()) continue;
    auto w = Fields(value);
    if (w.empty()) continue;
    auto n = ParseUint64(w[0]);
    if (!n) continue;
    std::uint64_t v = *n;
    // Only figures with a kB unit are scaled: "MemTotal: 16 kB" stores 16384, while a bare
    // "HugePages_Total: 16" stays 16.
    if (w.size() > 1 && w[1] == "kB") v *= 1024;
    for (const auto& [name, out] : fields) {
      if (key != name) continue;
      *out = v;
      if (out == &memAvailable) haveAvailable = true;
    }
  }
  m.Available = haveAvailable ? memAvailable : m.Free + m.Buffers + m.Cached;
  const std::uint64_t notUsed = m.Free + m.Buffers + m.Cached;
  // With Total 1000, Free 200, Buffers 50 and Cached 250, Used is 500 and UsedPercent 50. The
  // comparison keeps the unsigned subtraction from wrapping round.
  m.Used = m.Total > notUsed ? m.Total - notUsed : 0;
  m.UsedPercent = m.Total == 0 ? 0 : static_cast<double>(m.Used) / static_cast<double>(m.Total) * 100.0;
  return m;
}

Result<int> LogicalCPUs(FileSystem& fs) {
  auto text = fs.ReadFile("/proc/cpuinfo");
  if (!text) return Fail(text.error());
  int n = 0;
  for (const auto& line : SplitText(*text, '\n')) {
    if (keyValue(line).first == "processor") ++n;
  }
  return n;
}

Result<int> PhysicalCores(FileSystem& fs) {
  auto text = fs.ReadFile("/proc/cpuinfo");
  if (!text) return Fail(text.error());
  std::set<std::pair<std::string, std::string>> cores;
  int logical = 0;
  std::string physical, core;
  // Files the entry read so far, then empties both ids so that they cannot leak into the next one.
  // The set drops repeats: four processors with the pairs (0,0), (0,0), (0,1) and (0,1) give 2
  // cores.
  auto close = [&] {
    if (!physical.empty() || !core.empty()) cores.emplace(physical, core);
    physical.clear();
    core.clear();
  };
  for (const auto& line : SplitText(*text, '\n')) {
    auto [key, value] = keyValue(line);
    if (key == "processor") {
      close();
      ++logical;
    } else if (key == "physical id") {
      physical = value;
    } else if (key == "core id") {
      core = value;
    }
  }
  // The last entry has no "processor" line after it that would close it.
  close();
  return cores.empty() ? logical : static_cast<int>(cores.size());
}

Result<std::map<std::string, DiskIOCounter>> DiskIOCounters(FileSystem& fs) {
  auto text = fs.ReadFile("/proc/diskstats");
  if (!text) return Fail(text.error());
  std::map<std::string, std::string> labels;  // device -> label
  if (auto links = fs.ReadDir("/dev/disk/by-label")) {
    for (const auto& l : *links) {
      // Only the last part of the link's target counts: "../../sda1" files the label under "sda1",
      // the form diskstats uses.
      if (auto target = fs.Readlink(JoinPath("/dev/disk/by-label", l.name))) labels[BaseName(*target)] = l.name;
    }
  }
  std::map<std::string, DiskIOCounter> out;
  for (const auto& line : SplitText(*text, '\n')) {
    auto w = Fields(line);
    // Three identifying words precede the eleven counters, so w[3] to w[13] must exist. Further
    // columns are ignored.
    if (w.size() < 14) continue;
    DiskIOCounter c;
    c.Name = std::string(w[2]);
    std::uint64_t* fields[] = {&c.ReadCount,  &c.MergedReadCount, &c.ReadBytes,      &c.ReadTime,
                               &c.WriteCount, &c.MergedWriteCount, &c.WriteBytes,    &c.WriteTime,
                               &c.IopsInProgress, &c.IoTime,       &c.WeightedIO};
    bool ok = true;
    for (std::size_t i = 0; i < std::size(fields) && ok; ++i) {
      auto v = ParseUint64(w[3 + i]);
      ok = v.has_value();
      if (ok) *fields[i] = *v;
    }
    // One unreadable counter drops the whole device, so no half-filled entry is returned.
    if (!ok) continue;
    c.ReadBytes *= 512;
    c.WriteBytes *= 512;
    for (const char* p : {"/device/serial", "/serial"}) {
      if (auto s = fs.ReadFile("/sys/block/" + c.Name + p)) {
        c.SerialNumber = TrimSpace(*s);
        break;
      }
    }
    if (auto it = labels.find(c.Name); it != labels.end()) c.Label = it->second;
    // std::move is only a cast here, so c.Name is still intact when it serves as the key.
    out[c.Name] = std::move(c);
  }
  return out;
}

}  // namespace rigkit::util
