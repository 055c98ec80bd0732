// Facts about the running host read from /proc and /sys through a file
// system, so that tests can hand it a canned host tree: network interfaces,
// virtual memory, CPU counts and per-device disk counters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/error.h"

namespace rigkit::util {

class FileSystem;

// The interface names under /sys/class/net, sorted.
[[nodiscard]] Result<std::vector<std::string>> NetworkInterfaces(FileSystem& fs);

// /proc/meminfo in bytes (its kB figures times 1024; the huge-page counts
// stay counts). Figures the kernel does not report are 0.
struct VirtualMemory {
  std::uint64_t Total = 0, Available = 0, Used = 0;
  double UsedPercent = 0;
  std::uint64_t Free = 0, Active = 0, Inactive = 0, Wired = 0, Laundry = 0, Buffers = 0, Cached = 0, WriteBack = 0,
                Dirty = 0, WriteBackTmp = 0, Shared = 0, Slab = 0, SReclaimable = 0, PageTables = 0, SwapCached = 0,
                CommitLimit = 0, CommittedAS = 0, HighTotal = 0, HighFree = 0, LowTotal = 0, LowFree = 0,
                SwapTotal = 0, SwapFree = 0, Mapped = 0, VmallocTotal = 0, VmallocUsed = 0, VmallocChunk = 0,
                HugePagesTotal = 0, HugePagesFree = 0, HugePageSize = 0;
};
[[nodiscard]] Result<VirtualMemory> ReadVirtualMemory(FileSystem& fs);

// Logical CPUs: the "processor" entries of /proc/cpuinfo. Physical cores:
// its distinct (physical id, core id) pairs, or the logical count when it
// names none.
[[nodiscard]] Result<int> LogicalCPUs(FileSystem& fs);
[[nodiscard]] Result<int> PhysicalCores(FileSystem& fs);

struct DiskIOCounter {
  std::uint64_t ReadCount = 0, MergedReadCount = 0, WriteCount = 0, MergedWriteCount = 0, ReadBytes = 0,
                WriteBytes = 0, ReadTime = 0, WriteTime = 0, IopsInProgress = 0, IoTime = 0, WeightedIO = 0;
  std::string Name;
  std::string SerialNumber;  // from /sys where the device has one
  std::string Label;         // from /dev/disk/by-label where a link names it
};
// Block device name -> counters of /proc/diskstats (sectors times 512).
[[nodiscard]] Result<std::map<std::string, DiskIOCounter>> DiskIOCounters(FileSystem& fs);

}  // namespace rigkit::util
