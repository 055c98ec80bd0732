// Small report archives and unpacked report directories for tests, written
// through the real ReportWriter from a few lines of test code.
//
//   auto r = testing::FiveHostReport();
//   r.Data("host-a", "nodes", ...);           // change what a test needs
//   auto dir = r.Unpack(fs, "/report");       // an unpacked report
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/collectors/nodes.h"
#include "util/error.h"
#include "util/file_system.h"

namespace rigkit::testing {

// The node identifiers of the five-host report.
inline constexpr const char* kMasterID = "A1F0C3D2E4B5968778695A4B3C2D1E0F11223344";
inline constexpr const char* kLeafA1ID = "B2E1D4C3F5A6079889706B5C4D3E2F1022334455";
inline constexpr const char* kChildAggID = "C3D2E5F4A6B7180990817C6D5E4F302133445566";
inline constexpr const char* kLeafB1ID = "D4C3F6A5B7C8291AA1928D7E6F5041324455667";
inline constexpr const char* kLeafB2ID = "E5B4A7C6D8E93A2BB2A39E8F7061524355667788";
inline constexpr const char* kLeafC1ID = "F6A5B8D7E9FA4B3CC3B4AF90817263546677889";
inline constexpr const char* kLeafC2ID = "0718C9E8FA0B5C4DD4C5B0A1928374657788990A";

// One stored collector: its data, its files and its failure text.
struct StoredCollector {
  std::optional<nlohmann::ordered_json> data;
  struct File {
    std::string path;
    std::optional<std::string> body;  // none: listed without a body
    std::string err;
    std::string sourcePath;
  };
  std::vector<File> files;
  std::string error;  // the collection error text; empty for none
};

// One node of a host's `nodes` data.
struct NodeSpec {
  std::string id;
  dravin::role::Role role;
  int port = 0;
  int group = 0;
  std::string err;  // a describe-node failure instead of properties
};

nlohmann::ordered_json NodesData(const std::vector<NodeSpec>& nodes);
// The `dravinctlInfo` data of a host; an empty binary path is a host
// without dravinctl.
nlohmann::ordered_json DravinctlInfoData(const std::string& binaryPath);

// Host files with chosen contents.
// /proc/cpuinfo with one processor per model; `flags` is the flags line.
std::string CpuInfoText(const std::vector<std::string>& models, const std::string& flags);
inline constexpr const char* kCpuFlagsAll = "fpu vme de pse tsc msr pae mce cx8 sse sse2 ssse3 sse4_1 sse4_2 avx avx2";
inline constexpr const char* kCpuFlagsNoAvx2 = "fpu vme de pse tsc msr pae mce cx8 sse sse2 ssse3 sse4_1 sse4_2 avx";
inline constexpr const char* kCpuFlagsNeither = "fpu vme de pse tsc msr pae mce cx8 sse sse2 ssse3 sse4_1";
// /proc/version of a kernel release such as "3.10.0-1160.el7.x86_64".
std::string ProcVersionText(const std::string& release);
// /proc/meminfo with MemTotal in kB, and a CommitLimit line when given.
std::string MemInfoText(std::uint64_t memTotalKB, std::optional<std::string> commitLimit = "16384000 kB");
// A transparent huge page setting with `selected` in brackets among
// always, madvise and never; an empty `selected` gives no brackets.
std::string HugepageText(const std::string& selected);

class ReportBuilder {
 public:
  ReportBuilder& Host(const std::string& host);
  ReportBuilder& Collector(const std::string& host, const std::string& id, StoredCollector c);
  ReportBuilder& Data(const std::string& host, const std::string& id, nlohmann::ordered_json data);
  ReportBuilder& File(const std::string& host, const std::string& id, const std::string& path,
                      std::optional<std::string> body, const std::string& err = "");
  ReportBuilder& Error(const std::string& host, const std::string& id, const std::string& text);
  ReportBuilder& Nodes(const std::string& host, const std::vector<NodeSpec>& nodes);
  // A file of the `proc` or `transparentHugepage` collector.
  ReportBuilder& Proc(const std::string& host, const std::string& name, const std::string& body);
  ReportBuilder& Hugepage(const std::string& host, const std::string& name, const std::string& body);
  // What a shell collector recorded: "<id>_stdout".
  ReportBuilder& Stdout(const std::string& host, const std::string& id, const std::string& text);
  ReportBuilder& Remove(const std::string& host, const std::string& id);
  ReportBuilder& RemoveHost(const std::string& host);

  // The archive at `path`, with `name` as its top directory.
  [[nodiscard]] Status WriteArchive(util::FileSystem& fs, const std::string& path,
                                    const std::string& name = "report") const;
  // The archive unpacked into `dir` (made when missing); returns `dir`.
  [[nodiscard]] Result<std::string> Unpack(util::FileSystem& fs, const std::string& dir) const;

  std::map<std::string, std::map<std::string, StoredCollector>> hosts;
};

// host-a: the master aggregator (3306) and a leaf (3307, group 1); host-b:
// a child aggregator and two leaves (groups 1 and 2); host-c: two leaves
// (group 2); host-d: no dravinctl; host-e: a failed collection, only
// `collectionErrors` with its file "error".
ReportBuilder FiveHostReport();

// A stored answer of one node to one statement, as the SQL collectors keep
// it: the columns in the order of the first row's keys, then the rows.
using QueryRow = std::map<std::string, std::string>;
nlohmann::ordered_json QueryRecord(const std::string& id, const std::vector<QueryRow>& rows,
                                   std::vector<std::string> columns = {});
// A node's failed statement.
nlohmann::ordered_json QueryFailure(const std::string& id, const std::string& err);

// The five-host report with the cluster's SQL state as host-a's master
// saw it and each node answered, with one of each fault the cluster
// checkers look for:
// - SHOW LEAVES: host-c's second leaf offline, its first with latency NULL,
//   host-b's second at 12 ms, the others at 0.4 and 0.5; both aggregators
//   online. Host-b holds leaves of groups 1 and 2.
// - redundancy_level 2 on every node.
// - SHOW PARTITIONS ON db1: ordinals 0 to 7, each a master and a slave on
//   leaves of different groups, and ordinal 8 all NULL.
// - one orphan database, one database to rebalance (db1).
// - information_schema.TABLES: db1.t1 on the master, db1_N.t1 on the
//   leaves, and the orphan db1_3.t9 on host-b's first leaf.
// - SHOW DATABASES EXTENDED: `cluster` everywhere but on host-c's second
//   leaf; db1's partitions; db2 "pending" on host-b's first leaf; db3
//   "replication paused" on host-c's first leaf.
// - SHOW REPLICATION STATUS: one disconnected "async slave" on host-b's
//   first leaf.
// - the processlist: one blocked row (host-a's leaf), one long-running
//   (host-b's first leaf), one queued (host-b's second leaf), one ALTER (the
//   child aggregator), one BACKUP whose CREDENTIALS are masked (the master)
//   and one killed (host-c's first leaf).
ReportBuilder ClusterReport();

}  // namespace rigkit::testing
