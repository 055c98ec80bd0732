/*
 * Checks the parsers that turn the text of df, free, lsblk, mount, numactl and sysctl into values,
 * and the readers that fetch this text from a stored report. Tables feed the parsers literal text
 * and compare both the value and the full error message, so the wording of errors is part of what
 * is fixed here. Reader tests first build a report in memory, open it through the helper below,
 * and then ask for a host by name. In these tables an empty expected error stands for success, and
 * values are compared only in that case.
 */
#include "report/collectors/shell_parsers.h"

#include <gtest/gtest.h>

#include "report/schema/report_reader.h"
#include "support/report_fixtures.h"
#include "util/mem_file_system.h"

namespace rigkit::report::collectors {
namespace {

// A double, so that sizes such as 1.5 GiB can be written as products. Powers of two keep those
// products exact, which the equality checks depend on.
constexpr double GiB = 1024.0 * 1024 * 1024;

// Success becomes the empty string, so a single comparison catches an unexpected error, a missing
// error and a wrong message.
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? "" : r.error().What();
}

// Expectations do not stop the caller, so a report that cannot be opened comes back as null and
// the calling test has to assert on the pointer before using it.
std::unique_ptr<schema::ReportReader> open(util::MemFileSystem& fs, const testing::ReportBuilder& b) {
  auto d = b.Unpack(fs, "/rep");
  EXPECT_TRUE(d) << errorText(d);
  auto r = schema::NewReportReader(fs, "/rep");
  EXPECT_TRUE(r) << errorText(r);
  return r ? std::move(*r) : nullptr;
}

TEST(ScaleDfSizeCapturesTest, Units) {
  struct Case {
    std::string whole, dec, unit;
    double want;
    std::string err;
  } cases[] = {
      {"20", "", "", 20, ""},
      {"4", "5", "", 4, ""},
      {"1", "5", "G", 1.5 * GiB, ""},
      {"4", "0", "K", 4096, ""},
      {"0", "", "", 0, ""},
      {"1", "", "E", 1152921504606846976.0, ""},
      {"2", "", "M", 2 * 1024 * 1024, ""},
      {"1", "", "X", 0, "invalid unit 'X'"},
      {"", "", "", 0, "parsing \".\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whole + "," + c.dec + "," + c.unit);
    auto got = scaleDfSizeCaptures(c.whole, c.dec, c.unit);
    EXPECT_EQ(errorText(got), c.err);
    if (got) {
      // Exact comparison of doubles holds here because the expected results are whole numbers that
      // a double can represent, up to 2^60 for one E.
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ParseDfTest, Table) {
  const std::string header = "Filesystem      Size  Used Avail Use% Mounted on\n";
  // A decimal comma is accepted like a point, as in 1,5G. Fractions of a byte are cut off: 2.1M is
  // 2202009.6 bytes and becomes 2202009. The header is dropped just in first place; further down
  // it is a bad line like any other.
  struct Case {
    std::string name, text;
    std::vector<DfInfo> want;
    // One bad line fails the whole text, even after good rows: the cut-off name at the end leaves
    // no result for /dev/sda1. The percentage 4294967296 is 2^32, one more than 32 bits hold, so
    // it fits the line's shape but fails on conversion.
    std::string err;
  } cases[] = {
      {"empty", "", {}, ""},
      {"header only", header, {}, ""},
      {"header dropped, rows kept in order",
       header + "tmpfs           1,5G  2.1M  1.5G   1% /run\n"
                "/dev/sda1        20G   14G  5.0G  70% /\n"
                "/dev/sdb1       100G   71G   29G  71% /data\n",
       {{"tmpfs", 1.5 * GiB, std::trunc(2.1 * 1024 * 1024), 1.5 * GiB, 1, "/run"},
        {"/dev/sda1", 20 * GiB, 14 * GiB, 5 * GiB, 70, "/"},
        {"/dev/sdb1", 100 * GiB, 71 * GiB, 29 * GiB, 71, "/data"}},
       ""},
      {"no unit is bytes, a mount point with blanks", "none 1024 0 1024 0% /mnt/my disk\n",
       {{"none", 1024, 0, 1024, 0, "/mnt/my disk"}}, ""},
      {"the header only counts first", "a 1 1 1 1% /\n" + header, {}, "bad df line '" + header.substr(0, header.size() - 1) + "'"},
      // White space between the columns may span the line feed, so a file
      // system name printed on a line of its own joins its numbers.
      {"wrapped row", header + "/dev/mapper/vg0-long--volume\n                 50G   10G   40G  20% /srv\n",
       {{"/dev/mapper/vg0-long--volume", 50 * GiB, 10 * GiB, 40 * GiB, 20, "/srv"}}, ""},
      {"a name alone at the end", header + "/dev/sda1 20G 14G 5.0G 70% /\n/dev/mapper/cut\n", {},
       "bad df line '/dev/mapper/cut'"},
      {"percent out of range", "x 1 1 1 4294967296% /\n", {},
       "impossible error parsing df UsePercent capture ('4294967296'): parsing \"4294967296\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseDf(c.text);
    EXPECT_EQ(errorText(got), c.err);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The parser passes usage on as it stands. Rows on either side of 70 and 80 percent all come back,
// in order, so judging them is left to the caller.
TEST(ParseDfTest, ThresholdRows) {
  auto got = parseDf("Filesystem Size Used Avail Use% Mounted on\n/dev/a 1G 1G 1G 70% /a\n/dev/b 1G 1G 1G 71% /b\n"
                     "/dev/c 1G 1G 1G 80% /c\n/dev/d 1G 1G 1G 81% /d\n");
  ASSERT_TRUE(got) << errorText(got);
  std::vector<std::uint32_t> pct;
  for (const auto& r : *got) pct.push_back(r.UsePercent);
  EXPECT_EQ(pct, (std::vector<std::uint32_t>{70, 71, 80, 81}));
}

// Columns are taken by position from the second line, whatever the heading says; several cases use
// just "h" as the heading. In the old form the fifth and sixth numbers are buffers and cached, and
// they land in the same places as buff/cache and available. Later lines, such as swap, have no
// effect.
TEST(ParseFreeTest, Table) {
  struct Case {
    std::string name, text;
    // The numbers stay in the unit that free printed; nothing is scaled.
    Mem want;
    // Too few lines or numbers give the general format message. Once six fields are there, a field
    // that is not an integer is named in the error, so 6.5 in last place is reported as available
    // memory.
    std::string err;
  } cases[] = {
      {"new form",
       "               total        used        free      shared  buff/cache   available\n"
       "Mem:           15890        4012        6211         402        5666       11136\n"
       "Swap:           2047           0        2047\n",
       {15890, 4012, 6211, 402, 5666, 11136}, ""},
      {"old form",
       "             total       used       free     shared    buffers     cached\n"
       "Mem:          7982       7523        458          0        212       5126\n"
       "-/+ buffers/cache:       2184       5797\n",
       {7982, 7523, 458, 0, 212, 5126}, ""},
      {"empty", "", {}, "unxpected format"},
      {"one line", "total used\n", {}, "unxpected format"},
      {"five fields", "h\nMem: 1 2 3 4 5\n", {}, "unxpected format"},
      {"a word", "h\nMem: 1 2 x 4 5 6\n", {}, "failed to parse free memory as int: parsing \"x\": invalid syntax"},
      {"the last field", "h\nMem: 1 2 3 4 5 6.5\n", {},
       "failed to parse available memory as int: parsing \"6.5\": invalid syntax"},
      {"buff/cache", "h\nMem: 1 2 3 4 - 6\n", {}, "failed to parse buff/cache memory as int: parsing \"-\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseFree(c.text);
    EXPECT_EQ(errorText(got), c.err);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A single 0 in the ROTA column is enough. Empty text has no such row and so answers false, the
// same as a host whose disks all report 1.
TEST(HostDiskTypeTest, AnyZero) {
  EXPECT_FALSE(hasNonRotationalDisk(""));
  EXPECT_FALSE(hasNonRotationalDisk("ROTA\n   1\n   1\n"));
  EXPECT_TRUE(hasNonRotationalDisk("ROTA\n   1\n   0\n   1\n"));
}

// Shared by several tests that depend on its order and count: /data appears twice with different
// types, and the nas line holds " on " twice.
const char* kMountOutput =
    "/dev/sda1 on / type ext4 (rw,relatime,errors=remount-ro)\n"
    "tmpfs on /run type tmpfs (rw,nosuid,nodev,size=1620384k,mode=755)\n"
    "/dev/sdb1 on /var/lib type xfs (rw,relatime,attr2,inode64,noquota)\n"
    "nas:/export on /mnt/share on nas type nfs4 (rw,relatime,vers=4.2)\n"
    "/dev/sdc1 on /data type ext4 (rw)\n"
    "/dev/sdd1 on /data type xfs (rw,noatime)\n";

TEST(ParseMountsTest, Table) {
  auto got = parseMounts(kMountOutput);
  ASSERT_TRUE(got) << errorText(got);
  ASSERT_EQ(got->Entries.size(), 6u);
  EXPECT_EQ(got->Entries[1], (MountInfo{"tmpfs", "/run", "tmpfs", "rw,nosuid,nodev,size=1620384k,mode=755"}));
  // The last " on " that fits splits the line.
  EXPECT_EQ(got->Entries[3], (MountInfo{"nas:/export on /mnt/share", "nas", "nfs4", "rw,relatime,vers=4.2"}));
  // No text means no mounts, which is not an error.
  EXPECT_TRUE(parseMounts("")->Entries.empty());
  // The first line is good, but one line that does not fit discards the whole result.
  EXPECT_EQ(errorText(parseMounts("/dev/sda1 on / type ext4 (rw)\nnot a mount line\n")),
            "bad mount line 'not a mount line'");
  // Each group takes what the ones after it leave: the last " (", then the
  // last " type " and " on " that leave their neighbours a character.
  auto tricky = parseMounts(
      "/dev/a on /m type x type xfs (rw,(x)) (ro)\n\n"
      "dev on /x type ext4 ()\n"
      "/dev/sdb1 on /mnt/donn\xc3\xa9" "es type ext4 (rw)\n"
      "\xff on /skipped type ext4 (rw)\n"
      "a on b type c (d)");
  // Six lines give four entries. The blank line is passed over, and so is the one starting with
  // the byte 0xFF, which is not valid UTF-8. The last line needs no line feed.
  ASSERT_TRUE(tricky) << errorText(tricky);
  // The accented literals are split after \xa9 because a hex escape takes in all hex digits that
  // follow, and the "e" of "es" is one. Empty parentheses are accepted and give empty options.
  EXPECT_EQ(tricky->Entries, (std::vector<MountInfo>{{"/dev/a", "/m type x", "xfs (rw,(x))", "ro"},
                                                     {"dev", "/x", "ext4", ""},
                                                     {"/dev/sdb1", "/mnt/donn\xc3\xa9" "es", "ext4", "rw"},
                                                     {"a", "b", "c", "d"}}));
  // Each line misses the pattern by little: no device, a carriage return after the closing
  // parenthesis, no type, no blank before the options, no mount point. Of the four fields just the
  // options may be empty.
  for (const char* bad : {" on /x type ext4 (rw)", "dev on /x type ext4 (rw)\r", "dev on /x type  (rw)",
                          "dev on /x type ext4(rw)", "dev on  type ext4 (rw)"}) {
    EXPECT_EQ(errorText(parseMounts(bad)), std::string("bad mount line '") + bad + "'") << bad;
  }
}

// /var/lib/data/db lies under both / and /var/lib and must get /var/lib. Paths under no other
// mount, among them the empty and the relative one, fall back to the root mount.
TEST(FindForPathTest, Table) {
  auto mounts = parseMounts(kMountOutput);
  ASSERT_TRUE(mounts);
  // Without a root mount there can be a path that nothing covers. The lookup then gives an entry
  // with empty fields instead of an error.
  auto noRoot = parseMounts("/dev/sdb1 on /var/lib type xfs (rw)\n");
  ASSERT_TRUE(noRoot);
  struct Case {
    // Points into the results parsed above, which stay alive for the whole test.
    const Mounts* m;
    std::string path, wantPoint, wantType;
  } cases[] = {
      {&*mounts, "/var/lib/data/db", "/var/lib", "xfs"},
      {&*mounts, "/var/lib", "/var/lib", "xfs"},
      {&*mounts, "/run/x", "/run", "tmpfs"},
      {&*mounts, "/data", "/data", "xfs"},  // the later of two lines
      {&*mounts, "/data/db/", "/data", "xfs"},
      {&*mounts, "/home/u", "/", "ext4"},
      {&*mounts, "", "/", "ext4"},
      {&*mounts, "var/lib", "/", "ext4"},
      {&*noRoot, "/home/u", "", ""},
      {&*noRoot, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = c.m->FindForPath(c.path);
    EXPECT_EQ(got.MountedOn, c.wantPoint);
    EXPECT_EQ(got.Type, c.wantType);
  }
}

// Sizes come back in bytes with units as powers of 1024: 32168 MB is 32168 times 2^20, 1024 KB is
// 2^20, and a bare 100 is 100 bytes.
TEST(NumactlTest, Table) {
  // The distance table also has lines starting with "node", and its rows start with a number and a
  // colon. None of them may add an entry.
  const std::string twoNodes =
      "available: 2 nodes (0-1)\n"
      "node 0 cpus: 0 1 2 3\n"
      "node 0 size: 32168 MB\n"
      "node 0 free: 1024 KB\n"
      "node 1 cpus:\n"
      "node 1 size: 16 GB\n"
      "node 1 free: 100\n"
      "node distances:\n"
      "node   0   1\n"
      "  0:  10  21\n"
      "  1:  21  10\n";
  struct Case {
    std::string name, text;
    NumaNodes want;
    // Units are case-sensitive, so kB is refused. The overflow case uses the largest signed 64-bit
    // number: it parses by itself and overflows just when multiplied by 2^40, so the message
    // quotes the whole capture. A key the parser does not use still creates the node, with an
    // empty cpu list and zero sizes.
    std::string err;
  } cases[] = {
      {"empty", "", {}, ""},
      {"one node",
       "available: 1 nodes (0)\nnode 0 cpus: 0 1\nnode 0 size: 2 GB\nnode 0 free: 1 GB\nnode distances:\nnode   0\n  0:  10\n",
       {{0, {{0, 1}, 2LL << 30, 1LL << 30}}}, ""},
      {"two nodes, an empty cpu list",
       twoNodes,
       {{0, {{0, 1, 2, 3}, 32168LL << 20, 1024LL << 10}}, {1, {{}, 16LL << 30, 100}}},
       ""},
      {"other keys make an entry", "node 3 other: 7\n", {{3, {}}}, ""},
      {"lower-case unit", "node 0 size: 1024 kB\n", {}, "unexpected error parsing numactl node size unit capture ('kB')"},
      {"no number", "node 0 size: MB\n", {},
       "unexpected error parsing numactl node size capture ('MB'): parsing \"\": invalid syntax"},
      {"index out of range", "node 99999999999999999999 size: 1\n", {},
       "unexpected error parsing int from numactl output for key 'index' value '99999999999999999999': parsing "
       "\"99999999999999999999\": value out of range"},
      {"size overflows", "node 0 size: 9223372036854775807 TB\n", {},
       "unexpected error parsing numactl node size capture ('9223372036854775807 TB'): parsing \"9223372036854775807 "
       "TB\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NumactlNodesReaderFromString(c.text);
    EXPECT_EQ(errorText(got), c.err);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(NumactlTest, ParseSizeAndIntArray) {
  // These call the helpers directly, and the tests dereference the results at once because the
  // inputs are expected to parse.
  EXPECT_EQ(*ParseSize("32168 MB"), 32168LL << 20);
  EXPECT_EQ(*ParseSize("5"), 5);
  EXPECT_EQ(*ParseSize("3 B"), 3);
  EXPECT_EQ(*ParseSize("1 TB"), 1LL << 40);
  EXPECT_EQ(*ParseIntArray(""), std::vector<std::int64_t>{});
  // Any run of blanks and tabs separates numbers, also at the ends. One word that is no number
  // fails the whole list, as the next check shows.
  EXPECT_EQ(*ParseIntArray(" 4\t5  6 "), (std::vector<std::int64_t>{4, 5, 6}));
  EXPECT_EQ(errorText(ParseIntArray("1 x")),
            "unexpected error parsing numactl node cpu capture ('x'): parsing \"x\": invalid syntax");
}

TEST(SysctlTest, ParseAndRead) {
  // One line for each rule: a value with a second equals sign drops its line, a line without one
  // is ignored, a repeated key keeps its last value, and the blanks around the sign are optional.
  const std::string text =
      "vm.max_map_count = 65530\n"
      "kernel.core_pattern = |/usr/share/apport/apport -p%p --crash=x\n"
      "no equals sign here\n"
      "net.ipv4.ip_local_port_range = 32768\t60999\n"
      "vm.overcommit_memory = 0\n"
      "vm.overcommit_memory = 2\n"
      "fs.file-max=9223372036854775807\n";
  auto settings = parseSysctl(text);
  EXPECT_EQ(settings["vm.max_map_count"], "65530");
  EXPECT_FALSE(settings.contains("kernel.core_pattern"));
  EXPECT_EQ(settings["vm.overcommit_memory"], "2");

  util::MemFileSystem fs;
  testing::ReportBuilder b;
  b.File("h", "sysctl", "sysctl_stdout", text);
  // This host has an error entry without a body, as when the program could not be started.
  b.File("failed", "sysctl", "sysctl_stderr", std::nullopt, "exec: \"sysctl\": executable file not found in $PATH");
  auto r = open(fs, b);
  ASSERT_TRUE(r);
  // Settings are stored as text and converted on request, so the port range is found but then
  // refused as a number. A dropped line looks like a missing key, and failures of the report
  // itself, such as an unknown host, come through unchanged.
  struct Case {
    std::string host, key;
    std::uint64_t want;
    std::string err;
  } cases[] = {
      {"h", "vm.max_map_count", 65530, ""},
      {"h", "fs.file-max", 9223372036854775807ULL, ""},
      {"h", "kernel.core_pattern", 0, "'kernel.core_pattern' not in sysctl"},
      {"h", "net.ipv4.ip_local_port_range", 0,
       "failed to parse sysctl 'net.ipv4.ip_local_port_range' value '32768\t60999' as integer: parsing \"32768\t60999\": "
       "invalid syntax"},
      {"failed", "vm.max_map_count", 0, "exec: \"sysctl\": executable file not found in $PATH"},
      {"nowhere", "vm.max_map_count", 0, "No host found named nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.key);
    auto got = SysctlReader(*r, c.host, c.key);
    EXPECT_EQ(errorText(got), c.err);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Each reader passes the shell reader's failure through and parses only
// the standard output; a missing output file is empty text.
TEST(ShellOutputReadersTest, OverAReport) {
  util::MemFileSystem fs;
  testing::ReportBuilder b;
  b.File("h", "df", "df_stdout", std::string("Filesystem Size Used Avail Use% Mounted on\n/dev/a 1G 0 1G 3% /\n"));
  b.File("h", "df", "df_stderr", std::string("df: /proc/x: Permission denied\n"));
  b.File("h", "free", "free_stdout", std::string("h\nMem: 1 2 3 4 5 6\n"));
  b.File("h", "lsblkRota", "lsblkRota_stdout", std::string("ROTA\n   0\n"));
  b.File("h", "mount", "mount_stdout", std::string(kMountOutput));
  b.File("h", "numactl", "numactl_stdout", std::string("node 0 cpus: 1\n"));
  // Two hosts for all five commands. On "e" the command failed, and on "quiet" it wrote a warning
  // but no standard output, so no stdout file exists there.
  for (const char* id : {"df", "free", "lsblkRota", "mount", "numactl"}) {
    b.File("e", id, std::string(id) + "_stderr", std::nullopt, "exit status 1");
    b.File("quiet", id, std::string(id) + "_stderr", std::string("warning\n"));
  }
  // Here the collector itself failed, so there is an error for the whole collector instead of one
  // on a file.
  b.Error("x", "df", "collector crashed");
  auto r = open(fs, b);
  ASSERT_TRUE(r);

  auto df = DFReader(*r, "h");
  ASSERT_TRUE(df) << errorText(df);
  // One row means the permission message on standard error did not reach the parser, which would
  // have refused it as a bad line.
  EXPECT_EQ(df->size(), 1u);
  EXPECT_EQ(FreeReader(*r, "h")->Available, 6);
  EXPECT_TRUE(*HostDiskTypeReader(*r, "h"));
  EXPECT_EQ(MountReader(*r, "h")->Entries.size(), 6u);
  EXPECT_EQ(NumactlNodesReader(*r, "h")->at(0).Cpus, std::vector<std::int64_t>{1});

  EXPECT_EQ(errorText(DFReader(*r, "e")), "exit status 1");
  EXPECT_EQ(errorText(FreeReader(*r, "e")), "exit status 1");
  EXPECT_EQ(errorText(HostDiskTypeReader(*r, "e")), "exit status 1");
  EXPECT_EQ(errorText(MountReader(*r, "e")), "exit status 1");
  EXPECT_EQ(errorText(NumactlNodesReader(*r, "e")), "exit status 1");
  EXPECT_EQ(errorText(DFReader(*r, "x")), "collector crashed");
  EXPECT_EQ(errorText(DFReader(*r, "h2")), "No host found named h2");

  // Missing output means something different to each parser: free needs its two lines and fails,
  // the disk check answers false, and the others give empty results.
  EXPECT_TRUE(DFReader(*r, "quiet")->empty());
  EXPECT_EQ(errorText(FreeReader(*r, "quiet")), "unxpected format");
  EXPECT_FALSE(*HostDiskTypeReader(*r, "quiet"));
  EXPECT_TRUE(MountReader(*r, "quiet")->Entries.empty());
  EXPECT_TRUE(NumactlNodesReader(*r, "quiet")->empty());
}

}  // namespace
}  // namespace rigkit::report::collectors
