/*
 * Runs the host-level checkers by ID against reports built in memory and compares what they return
 * with lists of status and message. Collector output goes in as the raw text a command would
 * print, so the tables pin down parsing, thresholds and message wording together. A table row
 * holds a name, a report and the expected results in order, where an empty list means the checker
 * must stay silent. The filesystem test differs in editing one shared report between two runs, and
 * the last test compares the checkers' catalogue entries with fixed rows.
 */
#include "report/checkers/host_disk_process.h"

#include <gtest/gtest.h>

#include "checker_run.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using testhelp::Case;
using testhelp::DocLink;
using testhelp::RunChecker;
using testing::ReportBuilder;


// A host given empty text still has the collector, unlike a host without it: empty ps output
// yields no result in the defunct table, while a missing ps collector yields a warning in the
// orchestrator table.
ReportBuilder shell(const std::string& id, std::vector<std::pair<std::string, std::string>> hosts) {
  ReportBuilder b;
  for (const auto& [h, text] : hosts) b.Stdout(h, id, text);
  return b;
}

const std::string kPsHeader = "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n";

// Only defunct lines of dravin count, so sshd on h1 and h2 adds nothing. A host with matches gives
// one warning, then a note per process in ps order with the whole line kept.
TEST(DefunctProcessesTest, Table) {
  const std::string d1 = "dravin     4242  0.0  0.0      0     0 ?        Z    10:00   0:00 [dravind] <defunct>";
  const std::string d2 = "dravin     4343  0.0  0.0      0     0 ?        Z    10:01   0:00 [dravind] <defunct>";
  const std::string other = "root       5151  0.0  0.0      0     0 ?        Z    10:02   0:00 [sshd] <defunct>";
  // This collector has an error and no content. The warning must repeat the error text unchanged,
  // inner quotes included.
  ReportBuilder failed;
  failed.File("h1", "ps", "ps_stderr", std::nullopt, "error running command: `\"/usr/bin/ps\" \"aux\"`: exit status 1");
  testhelp::RunTable("defunctProcesses", {
      {"two defunct server processes",
       shell("ps", {{"h1", kPsHeader + d1 + "\n" + other + "\n" + d2 + "\n"}, {"h2", kPsHeader + other + "\n"}}),
       {{Status::Warning, "defunct dravin process found on h1"},
        {Status::Note, "process: " + d1},
        {Status::Note, "process: " + d2}}},
      {"another program's", shell("ps", {{"h1", kPsHeader + other + "\n"}}), {}},
      {"no ps output", shell("ps", {{"h1", ""}}), {}},
      {"ps failed", failed,
       {{Status::Warning,
         "ps unavailable on host h1: error running command: `\"/usr/bin/ps\" \"aux\"`: exit status 1"}}},
  });
}

TEST(OrchestratorProcessesTest, Table) {
  // The word puppet occurs three times in this one line (puppetlabs, the directory, the binary),
  // and the checker reports each occurrence, hence three equal notes.
  const std::string puppet =
      "root       911  0.1  0.5 294512 81232 ?        Ssl  09:00   0:12 /opt/puppetlabs/puppet/bin/puppet agent\n";
  // Names are searched for in the whole line, user column included, so ansible is found although
  // the command is sleep. The note prints the text as it was matched, which is why Chef keeps its
  // capital.
  testhelp::RunTable("orchestratorProcesses", {
      {"puppet agent",
       shell("ps", {{"h1", kPsHeader + puppet}}),
       {{Status::Note, "puppet found on h1"}, {Status::Note, "puppet found on h1"}, {Status::Note, "puppet found on h1"}}},
      {"Chef keeps its letter case",
       shell("ps", {{"h1", kPsHeader + "root 1 0 0 0 0 ? S 09:00 0:00 /usr/bin/Chef-client\n"}, {"h2", kPsHeader}}),
       {{Status::Note, "Chef found on h1"}}},
      {"ansible by another user", shell("ps", {{"h1", "ansible 7 0 0 0 0 ? S 09:00 0:00 sleep 1\n"}}),
       {{Status::Note, "ansible found on h1"}}},
      {"no ps collector", [] { ReportBuilder b; b.Stdout("h1", "uptime", " 10:00:00 up 1 day\n"); return b; }(),
       {{Status::Warning, "ps unavailable on host h1: No collector found with ID ps on host h1"}}},
  });
}

// Only the percentage and the mount point vary. Size and used stay at 20G and 10G, so a result
// such as 81% can only come from the Use% column.
std::string dfRows(std::initializer_list<std::pair<std::string, int>> rows) {
  std::string out = "Filesystem      Size  Used Avail Use% Mounted on\n";
  for (const auto& [mount, pct] : rows) out += "/dev/sdx1        20G   10G   10G  " + std::to_string(pct) + "% " + mount + "\n";
  return out;
}

// Both limits are strict: 81 is a failure, 80 is only above 70 and so a warning, 71 is a warning
// and 70 gives nothing. Sizes with a decimal comma must not stop the parse. One bad line discards
// the whole host, so /a at 90% is not reported next to "broken".
TEST(DiskUsageTest, Table) {
  testhelp::RunTable("diskUsage", {
      {"thresholds",
       shell("df", {{"h1", dfRows({{"/a", 81}, {"/b", 80}, {"/c", 71}, {"/d", 70}})},
                    {"h2", "Filesystem Size Used Avail Use% Mounted on\ntmpfs 1,5G 1,5G 0 100% /dev/shm\n"}}),
       {{Status::Failure, "/a on h1 has >80% usage (81%)"},
        {Status::Warning, "/b on h1 has >70% usage (80%)"},
        {Status::Warning, "/c on h1 has >70% usage (71%)"},
        {Status::Failure, "/dev/shm on h2 has >80% usage (100%)"}}},
      {"a bad line", shell("df", {{"h1", dfRows({{"/a", 90}}) + "broken\n"}}),
       {{Status::Warning, "df unavailable on host h1: bad df line 'broken'"}}},
  });
}

TEST(OutOfMemoryTest, Table) {
  // One such line counts as one invocation. The unrelated line between them on h1 is not counted,
  // and h2 with a count of zero gets no result.
  const std::string oom = "[123.4] dravind invoked oom-killer: gfp_mask=0x100cca(GFP_HIGHUSER_MOVABLE), order=0\n";
  ReportBuilder failed;
  // Here stderr has content as well as an error, and the warning quotes the error with the exit
  // status, not the stderr text.
  failed.File("h1", "dmesg", "dmesg_stderr", std::string("dmesg: read kernel buffer failed: Operation not permitted\n"),
              "error running command: `\"/usr/bin/dmesg\"`: exit status 1");
  testhelp::RunTable("outOfMemory", {
      {"3 and 0", shell("dmesg", {{"h1", oom + "[1] x\n" + oom + oom}, {"h2", "[1] quiet\n"}}),
       {{Status::Failure, "Found 3 invocations in dmesg of the Linux out-of-memory killer on h1"},
        {Status::Note, DocLink("oom-killer-invocations")}}},
      {"warnings alone give no link", failed,
       {{Status::Warning, "dmesg unavailable on host h1: error running command: `\"/usr/bin/dmesg\"`: exit status 1"}}},
      {"none", shell("dmesg", {{"h1", "[1] quiet\n"}}), {}},
  });
}

// A single 0 in the ROTA column is enough to pass, so 1, 0, 1 is silent and only 1, 1 warns. When
// the collector is missing, the warning opens with the checker's ID, not with lsblkRota.
TEST(ValidateSsdTest, Table) {
  testhelp::RunTable("validateSsd", {
      {"all rotational", shell("lsblkRota", {{"h1", "ROTA\n   1\n   1\n"}}), {{Status::Warning, "h1 host does not have SSD"}}},
      {"one solid-state", shell("lsblkRota", {{"h1", "ROTA\n   1\n   0\n   1\n"}}), {}},
      {"no lsblkRota", [] { ReportBuilder b; b.Stdout("h1", "uptime", " 10:00:00 up 1 day\n"); return b; }(),
       {{Status::Warning, "validateSsd unavailable on host h1: No collector found with ID lsblkRota on host h1"}}},
  });
}

// The five-host report with chosen node directories and mount tables.
struct NodeDirs {
  // Tests fill these by position, so the order matters: data, audit logs, plan cache, trace logs.
  std::string datadir, auditlogsdir, plancachedir, tracelogsdir;
};

// Edits a node entry in place. The host must already have its nodes data, and node is the index in
// that array, so this has to come after any call that sets the nodes.
void setDirs(ReportBuilder& b, const std::string& host, std::size_t node, const NodeDirs& d) {
  auto& props = (*b.hosts[host]["nodes"].data)[node]["Props"];
  props["datadir"] = d.datadir;
  props["auditlogsdir"] = d.auditlogsdir;
  props["plancachedir"] = d.plancachedir;
  props["tracelogsdir"] = d.tracelogsdir;
}

TEST(FilesystemTypeTest, OnTheFiveHostReport) {
  using dravin::role::Role;
  auto b = testing::FiveHostReport();
  b.Stdout("host-a", "mount",
           "/dev/sda1 on / type ext4 (rw)\n/dev/sdb1 on /var/lib/dravin type xfs (rw)\n"
           "/dev/sdc1 on /data type ext3 (rw)\ntmpfs on /scratch type tmpfs (rw)\n"
           "/dev/sdd1 on /big type XFS (rw)\nnas:/e on /nfs type nfs4 (rw)\n");
  setDirs(b, "host-a", 0, {"/var/lib/dravin/3306/data", "", "/var/lib/dravin/3306/pc", "/var/lib/dravin/3306/logs"});
  // The most specific mount decides: /data/db belongs to /data (ext3) and not to / (ext4), and
  // /scratch/logs to tmpfs. The other two directories are on xfs, so this node gets one failure
  // that lists two directories.
  setDirs(b, "host-a", 1, {"/data/db", "/var/lib/dravin/a", "/var/lib/dravin/p", "/scratch/logs"});
  // host-b: nodes on mounts the table does not hold, without "/".
  b.Stdout("host-b", "mount", "/dev/sdb1 on /srv type xfs (rw)\n");
  b.Nodes("host-b", {{testing::kChildAggID, Role::Aggregator, 3306, 0}, {testing::kLeafB1ID, Role::Leaf, 3307, 1, "node is gone"}});
  // /opt/data matches no mount and there is no / to fall back on, so its type is empty. That
  // counts as unsupported, and the message ends right after "on ".
  setDirs(b, "host-b", 0, {"/opt/data", "/srv/a", "/srv/p", "/srv/t"});
  // host-c: every odd type once.
  b.Stdout("host-c", "mount",
           "/dev/sda1 on / type ext4 (rw)\n/dev/sdd1 on /big type XFS (rw)\nnas:/e on /nfs type nfs4 (rw)\n");
  setDirs(b, "host-c", 0, {"/big/data", "/nfs/audit", "/", "/x"});
  // Without its mount output host-c gives only the missing-collector warning in the first run. The
  // directories set above stay in the nodes data for the second run.
  b.Remove("host-c", "mount");
  const std::string leadA = "Node host-a:3307 (B2E1D4C3F5) on host-a is running with node directories on unsupported "
                            "filesystems\n";
  testhelp::RunTable("filesystemType", {
      {"the five hosts", b,
       {{Status::Failure, leadA + "  · /data/db on ext3\n  · /scratch/logs on tmpfs"},
        {Status::Failure, "Node host-b:3306 (C3D2E5F4A6) on host-b is running with node directories on unsupported "
                          "filesystems\n  · /opt/data on "},
        {Status::Warning, std::string("mount unavailable on node ") + testing::kLeafB1ID + ": node is gone"},
        {Status::Warning, "mount unavailable on host host-c: No collector found with ID mount on host host-c"},
        {Status::SkipHost, "Skipping check on host host-d because dravinctl is not installed"},
        {Status::Failure, "Failed to detect whether dravinctl is install on host host-e: No collector found with ID "
                          "dravinctlInfo on host host-e"}}},
  });
  b.Stdout("host-c", "mount",
           "/dev/sda1 on / type ext4 (rw)\n/dev/sdd1 on /big type XFS (rw)\nnas:/e on /nfs type nfs4 (rw)\n");
  // Leaves host-c alone, so the second run shows just its types: XFS in capitals and nfs4 are
  // refused, while / and /x resolve to ext4 and are not listed.
  b.RemoveHost("host-a").RemoveHost("host-b").RemoveHost("host-d").RemoveHost("host-e");
  testhelp::RunTable("filesystemType", {
      {"XFS in capitals and nfs4", b,
       {{Status::Failure, "Node host-c:3306 (F6A5B8D7E9) on host-c is running with node directories on unsupported "
                          "filesystems\n  · /big/data on XFS\n  · /nfs/audit on nfs4"}}},
  });
}

TEST(HostDiskProcessCheckersTest, CatalogueRows) {
  struct Row {
    const char* id;
    const char* description;
    bool preinstall;
  } rows[] = {
      {"defunctProcesses", "Check for any defunct processes on a host", true},
      {"diskUsage", "Checks free disk space.", true},
      {"filesystemType", "Check if Dravin node has its data on a supported filesystem", true},
      {"orchestratorProcesses", "Notes any orchestrator processes currently running", true},
      {"outOfMemory", "Checks dmesg for out-of-memory events", false},
      {"validateSsd", "Checks which hosts have SSD", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    // Asserted, not just expected, so that at() below is not reached for an ID the index lacks.
    ASSERT_TRUE(CheckerIndex().contains(r.id));
    EXPECT_EQ(CheckerIndex().at(r.id).Description, r.description);
    EXPECT_EQ(CheckerIndex().at(r.id).ValidForPreinstall, r.preinstall);
    // A report without hosts must give no results, not even a note.
    EXPECT_TRUE(RunChecker(r.id, ReportBuilder()).empty());
  }
}

}  // namespace
}  // namespace rigkit::report::checkers
