// Readers that parse what the df, free, lsblkRota, mount, numactl and
// sysctl collectors stored for a host into records for the checkers.
// Parsing happens when a checker runs; nothing of it is stored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rigkit::report::schema {
class ReportReader;
}

namespace rigkit::report::collectors {

// One row of `df -h`; sizes in bytes.
struct DfInfo {
  std::string Filesystem;
  double Size = 0;
  double Used = 0;
  double Avail = 0;
  std::uint32_t UsePercent = 0;
  std::string MountedOn;

  bool operator==(const DfInfo&) const = default;
};

[[nodiscard]] Result<std::vector<DfInfo>> DFReader(schema::ReportReader& report, const std::string& host);
// Every row of the text; the header line first is dropped; any other line
// that is no row is "bad df line '%s'".
[[nodiscard]] Result<std::vector<DfInfo>> parseDf(std::string_view text);
// One df size in bytes from its captures ("1", "5", "G" is 1.5 GiB).
[[nodiscard]] Result<double> scaleDfSizeCaptures(std::string_view whole, std::string_view decimals,
                                                 std::string_view unit);

// The memory line of `free -m`, in mebibytes.
struct Mem {
  std::int64_t Total = 0, Used = 0, Free = 0, Shared = 0, BuffCache = 0, Available = 0;
  bool operator==(const Mem&) const = default;
};

[[nodiscard]] Result<Mem> FreeReader(schema::ReportReader& report, const std::string& host);
[[nodiscard]] Result<Mem> parseFree(std::string_view text);

// Whether the host has a disk that is not rotational.
[[nodiscard]] Result<bool> HostDiskTypeReader(schema::ReportReader& report, const std::string& host);
bool hasNonRotationalDisk(std::string_view text);

// One line of `mount`.
struct MountInfo {
  std::string Filesystem;
  std::string MountedOn;
  std::string Type;
  std::string Options;
  bool operator==(const MountInfo&) const = default;
};

struct Mounts {
  std::vector<MountInfo> Entries;
  // The mount that holds the path: the deepest mount point that is the path
  // or one of its parents, else the entry of "/", else an empty entry. Of two
  // lines for one mount point the later counts.
  MountInfo FindForPath(const std::string& path) const;
};

[[nodiscard]] Result<Mounts> MountReader(schema::ReportReader& report, const std::string& host);
[[nodiscard]] Result<Mounts> parseMounts(std::string_view text);

// One NUMA node of `numactl --hardware`; sizes in bytes.
struct NumaNodeInfo {
  std::vector<std::int64_t> Cpus;
  std::int64_t Size = 0;
  std::int64_t Free = 0;
  bool operator==(const NumaNodeInfo&) const = default;
};
using NumaNodes = std::map<std::int64_t, NumaNodeInfo>;

[[nodiscard]] Result<NumaNodes> NumactlNodesReader(schema::ReportReader& report, const std::string& host);
[[nodiscard]] Result<NumaNodes> NumactlNodesReaderFromString(std::string_view text);
// "32168 MB" in bytes; units B, KB, MB, GB, TB (upper case only).
[[nodiscard]] Result<std::int64_t> ParseSize(std::string_view text);
// Integers separated by white space.
[[nodiscard]] Result<std::vector<std::int64_t>> ParseIntArray(std::string_view text);

// One kernel setting of the host's `sysctl -a`.
[[nodiscard]] Result<std::uint64_t> SysctlReader(schema::ReportReader& report, const std::string& host,
                                                 const std::string& setting);
// Name -> value of every "name = value" line; lines with no "=" or more
// than one are left out; a later line wins.
std::map<std::string, std::string> parseSysctl(std::string_view text);

// Compiles the patterns of these readers; a bad one stops the program.
void CompileShellOutputPatterns();

}  // namespace rigkit::report::collectors
