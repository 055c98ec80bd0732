/*
 * Runs the host CPU, kernel and memory-setting checkers over small reports and compares the
 * results with expected ones. A table row pairs a report with the results wanted from one checker,
 * and RunTable is given the whole table. The builder functions write the raw text a host would
 * give, such as cpuinfo, sysctl or ulimit output, so parsing is tested together with the
 * judgement. Two parsers are also called directly with awkward input, and the last test goes over
 * the checkers' entries in CheckerIndex.
 */
#include "report/checkers/host_cpu_kernel.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "checker_run.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using testhelp::Case;
using testhelp::DocLink;
using testhelp::RunChecker;
using testing::ReportBuilder;


// A host's models are listed one per processor, so repeating a name raises the count that cpuModel
// prints for it. The hosts all get the same full set of flags.
ReportBuilder withCpuinfo(std::vector<std::pair<std::string, std::vector<std::string>>> hosts) {
  ReportBuilder b;
  for (const auto& [h, models] : hosts) b.Proc(h, "cpuinfo", testing::CpuInfoText(models, testing::kCpuFlagsAll));
  return b;
}


nlohmann::ordered_json showVariables(const std::vector<std::tuple<std::string, std::string, std::string, std::string>>& nodes) {
  // (id, use_avx2, dravin_version, error); an empty value leaves the variable out.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [id, avx, version, err] : nodes) {
    nlohmann::ordered_json r;
    r["DravinID"] = id;
    // A failed node has just its ID and Err; columns and rows are left out even if values were
    // given.
    if (!err.empty()) {
      r["Err"] = err;
    } else {
      // Two plain strings make a JSON array here, whereas the nested pairs pushed below make
      // objects, because the library reads a list of pairs that start with a string as an object.
      r["columns"] = {"Variable_name", "Value"};
      r["rows"] = nlohmann::ordered_json::array();
      // An unrelated variable keeps the rows from being empty, so a missing version is tested
      // inside output that is otherwise readable.
      r["rows"].push_back({{"Variable_name", "redundancy_level"}, {"Value", "2"}});
      if (!avx.empty()) r["rows"].push_back({{"Variable_name", "use_avx2"}, {"Value", avx}});
      if (!version.empty()) r["rows"].push_back({{"Variable_name", "dravin_version"}, {"Value", version}});
    }
    out.push_back(std::move(r));
  }
  return out;
}

TEST(CpuFeaturesTest, Table) {
  using dravin::role::Role;
  const std::string link = DocLink("avx2-omitted-from-cpuid");
  ReportBuilder neither;
  // h1 lacks both flags and has no node data, so the missing show variables output is reported
  // too. h2 has no node data either, yet yields nothing: with its flags present the node variables
  // are not asked for.
  neither.Proc("h1", "cpuinfo", testing::CpuInfoText({"m"}, testing::kCpuFlagsNeither));
  neither.Proc("h2", "cpuinfo", testing::CpuInfoText({"m"}, testing::kCpuFlagsAll));
  ReportBuilder nodes;
  // SSE4.2 is still present, so the AVX2 warning stands alone and the node test decides the rest.
  nodes.Proc("h1", "cpuinfo", testing::CpuInfoText({"m"}, testing::kCpuFlagsNoAvx2));
  std::vector<testing::NodeSpec> specs;
  // Gives N01 port 3301 and so on up to N09 with port 3309, the numbers that label rebuilds below.
  for (int i = 1; i <= 9; ++i) specs.push_back({fmt::format("N{:02}", i), Role::Leaf, 3300 + i, 1});
  nodes.Nodes("h1", specs);
  // With use_avx2 ON the version decides: 6.7.3 gives nothing, 6.7.4 and 6.7.11 fail, and 6.7.12
  // gives just a warning. The parts compare as numbers, or 11 would sort before 4, and 6.7.12-rc1
  // comes before 6.7.12 and so still fails. N06 has a version of two parts, which does not parse.
  // N07 is OFF and is left alone despite its version.
  nodes.Data("h1", "showVariables",
             showVariables({{"N01", "ON", "6.7.3", ""},
                            {"N02", "ON", "6.7.4", ""},
                            {"N03", "ON", "6.7.11", ""},
                            {"N04", "ON", "6.7.12", ""},
                            {"N05", "ON", "6.7.12-rc1", ""},
                            {"N06", "ON", "6.7", ""},
                            {"N07", "OFF", "6.7.4", ""},
                            {"N08", "ON", "", ""},
                            {"N09", "", "", "error running dravinctl: node is down"}}));
  auto label = [](int i) { return fmt::format("h1:{} (N{:02})", 3300 + i, i); };
  // The uptime output in the last case makes h1 exist in the report without a proc collector.
  testhelp::RunTable("cpuFeatures", {
      {"neither flag, no node data", neither,
       {{Status::Failure, "SSE4.2 CPU extensions unavailable on h1"},
        {Status::Warning, "AVX2 CPU extensions unavailable on h1"},
        {Status::Warning, "Show variables output not obtained for host h1"}}},
      {"the node test", nodes,
       {{Status::Warning, "AVX2 CPU extensions unavailable on h1"},
        {Status::Failure, "Unable to compile LOAD DATA on node " + label(2) + ". For details see " + link},
        {Status::Failure, "Unable to compile LOAD DATA on node " + label(3) + ". For details see " + link},
        {Status::Warning,
         "Important avx2 optimizations are be partially disabled, despite likely hardware support. This may be caused "
         "by an old or misconfigured hypervisor. Detected for node " + label(4) + ". For details see " + link},
        {Status::Failure, "Unable to compile LOAD DATA on node " + label(5) + ". For details see " + link},
        {Status::Failure, "failed to parse dravin_version 6.7"},
        {Status::Failure, "dravin_version for " + label(8) + " not found in show variables output"},
        {Status::Warning, "show variables output not obtained for node " + label(9)}}},
      {"no cpuinfo", [] { ReportBuilder b; b.Stdout("h1", "uptime", "up\n"); return b; }(),
       {{Status::Warning, "cpuinfo unavailable on host h1: No collector found with ID proc on host h1"}}},
  });
}

TEST(CpuModelTest, Table) {
  const std::string gold = "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", epyc = "AMD EPYC 7R13 Processor";
  ReportBuilder noModel;
  // Readable cpuinfo without a model name line; the warning then speaks of the model name, while a
  // missing collector makes cpuinfo itself unavailable.
  noModel.Proc("h1", "cpuinfo", "processor\t: 0\n");
  ReportBuilder noProc;
  noProc.Stdout("h1", "uptime", " 10:00:00 up 1 day\n");
  // For h1 with gold, epyc, gold the counts are 2 and 1, and the notes are ordered by name, so AMD
  // comes before Intel despite its lower count. The summary after them lists a host under each
  // model it has, which is why h1 appears twice.
  testhelp::RunTable("cpuModel", {
      {"no hosts", ReportBuilder(), {}},
      {"one model on all", withCpuinfo({{"h1", {gold, gold}}, {"h2", {gold}}}), {{Status::Note, gold + " on all"}}},
      {"a host with two models",
       withCpuinfo({{"h1", {gold, epyc, gold}}, {"h2", {gold}}}),
       {{Status::Warning, "CPU models not the same on host h1"},
        {Status::Note, epyc + " (1)"},
        {Status::Note, gold + " (2)"},
        {Status::Warning, "Not all CPU models the same"},
        {Status::Note, "CPU model " + epyc + " on h1"},
        {Status::Note, "CPU model " + gold + " on h1, h2"}}},
      {"no model line", noModel, {{Status::Warning, "model name unavailable on host h1: not found in cpuinfo"}}},
      {"no proc collector", noProc,
       {{Status::Warning, "cpuinfo unavailable on host h1: No collector found with ID proc on host h1"}}},
  });
}

ReportBuilder withKernels(std::vector<std::pair<std::string, std::string>> hosts) {
  ReportBuilder b;
  for (const auto& [h, release] : hosts) b.Proc(h, "version", testing::ProcVersionText(release));
  return b;
}

TEST(KernelVersionsTest, Table) {
  ReportBuilder garbage;
  // Readable text with no version in it. The report after it has no text at all, just the error
  // met on opening the file.
  garbage.Proc("h1", "version", "no version here\n");
  ReportBuilder unreadable;
  unreadable.File("h1", "proc", "version", std::nullopt, "open /proc/version: permission denied");
  // Kernels are compared by major and minor number alone: 3.10.0-957 and 3.10.0-1160 both become
  // 3.10 and agree. The notes are ordered as text, which puts 10.2 before 6.18. An unsupported
  // version that is the same everywhere gives a Failure and still the note that it is on all.
  testhelp::RunTable("kernelVersions", {
      {"two builds of 3.10", withKernels({{"h1", "3.10.0-957.el7.x86_64"}, {"h2", "3.10.0-1160.el7.x86_64"}}),
       {{Status::Note, "3.10 on all"}}},
      {"2.6.32", withKernels({{"h1", "2.6.32-754.el6.x86_64"}}),
       {{Status::Failure, "Kernel version 2.6 is not supported on h1"}, {Status::Note, "2.6 on all"}}},
      // The minor version compares as text: "100" sorts before "60", "7" after.
      {"2.100 and 2.7", withKernels({{"h1", "2.100.1"}, {"h2", "2.7.0"}}),
       {{Status::Failure, "Kernel version 2.100 is not supported on h1"},
        {Status::Failure, "Not all kernel versions the same"},
        {Status::Note, "2.100 on h1"},
        {Status::Note, "2.7 on h2"}}},
      {"5.15 and 6.1", withKernels({{"h1", "5.15.0-91-generic"}, {"h2", "6.1.0-17-amd64"}}),
       {{Status::Failure, "Not all kernel versions the same"},
        {Status::Note, "5.15 on h1"},
        {Status::Note, "6.1 on h2"}}},
      {"a kernel of 6 and more counts", withKernels({{"h1", "6.18.2"}, {"h2", "6.18.0"}, {"h3", "10.2.0"}}),
       {{Status::Failure, "Not all kernel versions the same"},
        {Status::Note, "10.2 on h3"},
        {Status::Note, "6.18 on h1, h2"}}},
      {"no version text", garbage,
       {{Status::Warning, "/proc/version unavailable on host h1: not found in /proc/version"}}},
      {"unreadable", unreadable,
       {{Status::Warning, "/proc/version unavailable on host h1: open /proc/version: permission denied"}}},
  });
}

TEST(TransparentHugepageTest, Table) {
  ReportBuilder mixed;
  mixed.Hugepage("h1", "enabled", testing::HugepageText("always"));
  mixed.Hugepage("h1", "defrag", testing::HugepageText("madvise"));
  mixed.Hugepage("h2", "enabled", testing::HugepageText("never"));
  // No option is selected, so this gives a parse warning and not a Failure about a wrong setting.
  mixed.Hugepage("h2", "defrag", testing::HugepageText(""));
  ReportBuilder never;
  for (const char* f : {"enabled", "defrag"}) never.Hugepage("h1", f, testing::HugepageText("never"));
  ReportBuilder missing;
  // Just enabled is written, which leaves defrag absent from a collector that does exist.
  missing.Hugepage("h1", "enabled", testing::HugepageText("never"));
  const std::string e = "/sys/kernel/mm/transparent_hugepage/enabled", d = "/sys/kernel/mm/transparent_hugepage/defrag";
  testhelp::RunTable("transparentHugepage", {
      {"every enabled result before any defrag result", mixed,
       {{Status::Failure, e + " is [always] on h1"},
        {Status::Failure, d + " is [madvise] on h1"},
        {Status::Warning, d + " unavailable on host h2: failed to parse selected option"},
        {Status::Note, DocLink("transparent-hugepage")}}},
      {"never everywhere", never, {}},
      {"a missing file, no Failure, no link", missing,
       {{Status::Warning, d + " unavailable on host h1: defrag not found among files"}}},
  });
}

// An empty ratio leaves its sysctl line out, and nullopt leaves CommitLimit out of meminfo; the
// two missing-value cases use these.
ReportBuilder overcommit(const std::string& memory, const std::string& ratio,
                         std::optional<std::string> commitLimit = "16384000 kB") {
  ReportBuilder b;
  std::string sysctl = "vm.overcommit_memory = " + memory + "\n";
  if (!ratio.empty()) sysctl += "vm.overcommit_ratio = " + ratio + "\n";
  b.Stdout("h1", "sysctl", sysctl);
  b.Proc("h1", "meminfo", testing::MemInfoText(32768000, commitLimit));
  return b;
}

TEST(VMOvercommitTest, Table) {
  // Mode 2 is abnormal with ratio 98 and accepted with 99. With ratio 50, mode 1 gives its own
  // warning and mode 0 none. CommitLimit is needed in mode 0 as well, so its absence is reported
  // although no note would print it.
  testhelp::RunTable("vmOvercommit", {
      {"2 with ratio 98", overcommit("2", "98"),
       {{Status::Warning, "Abnormal configuration of vm.overcommit_memory and vm.overcommit_ratio detected on h1."},
        {Status::Note,
         "vm.overcommit_memory = 2 on h1. The Linux kernel will not overcommit memory, and only allocate as much memory "
         "as defined in overcommit_ratio"},
        {Status::Note, "vm.overcommit_ratio = 98 on h1."},
        {Status::Note, "CommitLimit = 16384000 kB on h1."}}},
      {"2 with ratio 99", overcommit("2", "99"), {}},
      {"0", overcommit("0", "50"), {}},
      {"1", overcommit("1", "50"),
       {{Status::Warning,
         "vm.overcommit_memory = 1 on h1. The Linux kernel will always overcommit memory, and never check if enough "
         "memory is available. This increases the risk of out-of-memory situations"}}},
      {"no CommitLimit even with 0", overcommit("0", "50", std::nullopt),
       {{Status::Warning, "CommitLimit unavailable on host h1: not found in meminfo"}}},
      {"no ratio", overcommit("2", ""),
       {{Status::Warning, "sysctl unavailable on host h1: 'vm.overcommit_ratio' not in sysctl"}}},
  });
}

// Both values are text, so a case can pass something that is not a number, such as lots.
ReportBuilder minFree(const std::string& value, const std::string& memTotal) {
  ReportBuilder b;
  b.Stdout("h1", "sysctl", "vm.min_free_kbytes = " + value + "\n");
  b.Proc("h1", "meminfo", "MemTotal:       " + memTotal + " kB\n");
  return b;
}

TEST(MinFreeKbytesTest, Table) {
  // Goes with a Failure of this checker, also when MemTotal is not a number; a MemTotal line that
  // is absent is a Warning and gets no link.
  const Result link{Status::Note, DocLink("configure-linux-vm-settings")};
  ReportBuilder noMemTotal;
  noMemTotal.Stdout("h1", "sysctl", "vm.min_free_kbytes = 1\n");
  noMemTotal.Proc("h1", "meminfo", "MemFree: 1 kB\n");
  // The bound is MemTotal/100 in whole numbers: 16000000 gives 160000, and 250 gives 2, so there 2
  // passes and 1 fails. A value of 2^32 passes even where that bound would be 9999999999.
  testhelp::RunTable("minFreeKbytes", {
      {"exactly MemTotal/100", minFree("160000", "16000000"), {}},
      {"one less", minFree("159999", "16000000"),
       {{Status::Failure, "vm.min_free_kbytes = 159999 too low on h1"}, link}},
      {"the bound of 250 kB is 2", minFree("2", "250"), {}},
      {"below the bound of 250 kB", minFree("1", "250"), {{Status::Failure, "vm.min_free_kbytes = 1 too low on h1"}, link}},
      {"2^32 passes whatever the memory", minFree("4294967296", "999999999999"), {}},
      {"MemTotal not a number", minFree("1", "lots"),
       {{Status::Failure, "expected MemTotal to be an integer on h1, got lots"}, link}},
      {"no MemTotal", noMemTotal, {{Status::Warning, "MemTotal unavailable on host h1: not found in meminfo"}}},
  });
}

ReportBuilder mapCount(const std::string& value) {
  ReportBuilder b;
  b.Stdout("h1", "sysctl", "vm.max_map_count = " + value + "\n");
  return b;
}

TEST(MaxMapCountTest, Table) {
  ReportBuilder noSysctl;
  // The collector holds an error and no output; that error text has to reach the warning.
  noSysctl.File("h1", "sysctl", "sysctl_stderr", std::nullopt, "exec: \"sysctl\": executable file not found in $PATH");
  // 1000000000 is the lowest accepted value, so 999999999 fails by one.
  testhelp::RunTable("maxMapCount", {
      {"one below", mapCount("999999999"),
       {{Status::Failure, "vm.max_map_count = 999999999 too low on h1"},
        {Status::Note, DocLink("configure-linux-vm-settings")}}},
      {"at the bound", mapCount("1000000000"), {}},
      {"the default", mapCount("65530"),
       {{Status::Failure, "vm.max_map_count = 65530 too low on h1"},
        {Status::Note, DocLink("configure-linux-vm-settings")}}},
      {"no sysctl", noSysctl,
       {{Status::Warning, "sysctl unavailable on host h1: exec: \"sysctl\": executable file not found in $PATH"}}},
  });
}

// ulimit output as bash lays it out, with %s standing for the limit under test. The lines around
// it check that the parser takes open files and no neighbouring number.
const char* kBashUlimit =
    "real-time non-blocking time  (microseconds, -R) unlimited\n"
    "core file size              (blocks, -c) 0\n"
    "max locked memory           (kbytes, -l) 8192\n"
    "open files                          (-n) %s\n"
    "pipe size                (512 bytes, -p) 8\n";
// The same in dash's layout, where the line is called nofiles.
const char* kDashUlimit =
    "time(seconds)        unlimited\n"
    "locked memory(kbytes) 8192\n"
    "nofiles              %s\n"
    "vmemory(kbytes)      unlimited\n";

ReportBuilder openFiles(const char* form, const std::string& limit, const std::string& fileMax) {
  ReportBuilder b;
  std::string text = form;
  // The form must contain %s: without it find returns npos and replace throws std::out_of_range.
  text.replace(text.find("%s"), 2, limit);
  b.Stdout("h1", "ulimit", text);
  // With an empty fileMax the report has no sysctl output at all. A checker that went on to read
  // it would add a warning, so the too-low cases built this way show that it stops at the ulimit.
  if (!fileMax.empty()) b.Stdout("h1", "sysctl", "fs.file-max = " + fileMax + "\n");
  return b;
}

TEST(MaxOpenFilesTest, Table) {
  const Result link{Status::Note, DocLink("increase-file-descriptor-limit")};
  const auto higher = [](const std::string& limit, const std::string& fileMax) {
    return Result{Status::Warning,
                  "open files ulimit (" + limit + ") is set higher than fs.file-max value (" + fileMax + ") on h1"};
  };
  const auto mightBeLow = [](const std::string& fileMax) {
    return Result{Status::Warning, "fs.file-max = " + fileMax + " might be low on h1, recommended minimum is 1024000"};
  };
  // The ulimit is judged first, with 1000000 as the lowest accepted value. Then comes fs.file-max:
  // 128000 fails, 1023999 might be low, 1024000 is accepted. Last, the two are compared: 1048576
  // over 1023999 adds a warning, 1000000 under 1023999 does not. The link is added just when there
  // is a Failure. The word unlimited is not a number, so its line is treated as not found.
  testhelp::RunTable("maxOpenFiles", {
      {"999999: one Failure, fs.file-max not read", openFiles(kBashUlimit, "999999", ""),
       {{Status::Failure, "open files ulimit too low on h1 (999999), it must be at least (1000000)"}, link}},
      {"1048576 over 128000", openFiles(kBashUlimit, "1048576", "128000"),
       {{Status::Failure,
         "fs.file-max = 128000 is too low on h1, recommended value is 1024000, minimum value is 128000"},
        higher("1048576", "128000"),
        link}},
      {"1048576 over 1023999", openFiles(kBashUlimit, "1048576", "1023999"),
       {mightBeLow("1023999"), higher("1048576", "1023999")}},
      {"1048576 over 1024000", openFiles(kBashUlimit, "1048576", "1024000"), {higher("1048576", "1024000")}},
      {"1000000 under 1023999", openFiles(kBashUlimit, "1000000", "1023999"), {mightBeLow("1023999")}},
      {"dash's nofiles", openFiles(kDashUlimit, "1048576", "2097152"), {}},
      {"dash's nofiles too low", openFiles(kDashUlimit, "20000", ""),
       {{Status::Failure, "open files ulimit too low on h1 (20000), it must be at least (1000000)"}, link}},
      // `ulimit -a` shows the soft limit: a login's 1024 under a hard limit
      // of 1048576 is what its processes get.
      {"a login's soft 1024 under hard 1048576", openFiles(kDashUlimit, "1024", "2097152"),
       {{Status::Failure, "open files ulimit too low on h1 (1024), it must be at least (1000000)"}, link}},
      {"unlimited", openFiles(kBashUlimit, "unlimited", "2097152"),
       {{Status::Warning, "open files ulimit unavailable on host h1: open files not in ulimit output"}}},
      {"no fs.file-max", openFiles(kBashUlimit, "1048576", "x"),
       {{Status::Warning, "fs.file-max unavailable on host h1: failed to parse sysctl 'fs.file-max' value 'x' as "
                          "integer: parsing \"x\": invalid syntax"}}},
  });
}

TEST(ParseUlimitForOpenFilesTest, OutOfRange) {
  // Twenty digits exceed a 64-bit integer, and the parser must report this rather than clamp or
  // wrap the value.
  EXPECT_EQ(parseUlimitForOpenFiles("open files (-n) 99999999999999999999\n").error().What(),
            "failed to parse ulimit open files capture ('open files (-n) 99999999999999999999') as int: parsing "
            "\"99999999999999999999\": value out of range");
  // An open files line wins over a nofiles line even when it comes later, so the result is 9 and
  // not 7.
  EXPECT_EQ(*parseUlimitForOpenFiles("nofiles 7\nopen files 9\n"), 9);
  EXPECT_EQ(*parseTransparentHugepage("always [madvise] never\n"), "madvise");
  // The capture runs from the first opening bracket to the last closing one, so two bracketed
  // options come back as one text.
  EXPECT_EQ(*parseTransparentHugepage("[a] b [c]\n"), "a] b [c");
}

TEST(HostCpuKernelCheckersTest, CatalogueRows) {
  for (const char* id : {"cpuFeatures", "cpuModel", "kernelVersions", "maxMapCount", "maxOpenFiles", "minFreeKbytes",
                         "transparentHugepage", "vmOvercommit"}) {
    SCOPED_TRACE(id);
    // Has to be fatal, because the at calls after it need the entry to exist.
    ASSERT_TRUE(CheckerIndex().contains(id));
    EXPECT_TRUE(CheckerIndex().at(id).ValidForPreinstall);
    // A report with no hosts must yield nothing, not even a link.
    EXPECT_TRUE(RunChecker(id, ReportBuilder()).empty());
  }
  // Compared word for word, so rewording the description in the catalogue means changing it here
  // too.
  EXPECT_EQ(CheckerIndex().at("cpuModel").Description,
            "Checks if CPU model is the same on all hosts in the cluster. This misconfiguration can cause clustering "
            "heartbeats to malfunction.");
}

}  // namespace
}  // namespace rigkit::report::checkers
