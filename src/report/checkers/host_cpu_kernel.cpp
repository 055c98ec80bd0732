/*
 * Turns the processor, kernel and sysctl readings stored in a report into lists of results, one
 * function per check. The check functions share a shape: walk the hosts, add an unavailable result
 * and move to the next host when a reading is missing, and otherwise compare the value with a
 * limit or group hosts by value for a verdict after the loop. The regular expressions live in one
 * shared object that is built on first use and stays constant afterwards. checkCpuFeatures hands
 * hosts without AVX2 on to checkLoadDataCompile, which looks at the nodes of that host.
 * HostCpuKernelCheckers binds the functions to their names and descriptions.
 */
#include "report/checkers/host_cpu_kernel.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <map>

#include "report/checkers/helpers/helpers.h"
#include "report/collectors/host_facts.h"
#include "report/collectors/shell.h"
#include "report/collectors/shell_parsers.h"
#include "report/collectors/sql.h"
#include "report/schema/report_reader.h"
#include "rigkit/cluster/semantic_version.h"
#include "util/fatal.h"
#include "util/number_text.h"
#include "util/text.h"

namespace rigkit::report::checkers {
namespace {

using check::Result;
using check::Status;
using helpers::UnavailableForHost;

// The expressions used by the checks and the two parsers below. RE2 lets "." match any character
// but a newline, so a pattern such as "flags.+avx2" has to find both words on one line of the
// text.
struct Patterns {
  re2::RE2 sse{"flags.+sse4_2"};
  re2::RE2 avx{"flags.+avx2"};
  // The (?m) makes ^ and $ match at line ends too; without it only a "model name" at the very
  // start of the file could match, and the count per processor would not work.
  re2::RE2 cpuModelName{R"((?m)^model name\s*: (.+)$)"};
  // Any major version: a kernel of 6 or more is as readable as one of 2 to 5.
  re2::RE2 kernelVersion{R"(Linux version ((\d+).(\d+)))"};
  // The kernel lists the choices with the active one in brackets: "always [madvise] never"
  // captures "madvise".
  re2::RE2 transparentHugepage{R"(\[(.+)\])"};
  // Takes the rest of the line with its unit, because the value is only printed.
  re2::RE2 commitLimit{R"(CommitLimit:\s+(.*))"};
  // Leaves the unit outside the group, so that the captured text is bare digits that can be parsed
  // as an integer.
  re2::RE2 memTotal{R"(MemTotal:\s+(.*) kB)"};
  // The lazy [^\n]*? stops at the first digits after the words and cannot run into the next line,
  // so a line without digits does not borrow the number of the limit below it.
  re2::RE2 openFiles{R"(open files[^\n]*?(\d+))"};
  re2::RE2 openFilesOldFormat{R"(nofiles[^\n]*?(\d+))"};

  // RE2 does not throw on a bad expression; it only records the error. Matching with such an
  // object returns false, which the checks would report as text not found, so a bad pattern ends
  // the program here instead.
  Patterns() {
    // This list is kept by hand: a pattern added to the struct needs an entry here too, or its
    // errors go unnoticed.
    for (const re2::RE2* re : {&sse, &avx, &cpuModelName, &kernelVersion, &transparentHugepage, &commitLimit, &memTotal,
                               &openFiles, &openFilesOldFormat}) {
      if (!re->ok()) util::Fatal("bad pattern " + re->pattern() + ": " + re->error());
    }
  }
};

// The function-local static is compiled on the first call, and the language guarantees a single
// initialization even when threads call at once.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Wraps the view without copying, so the text behind it must outlive the piece and whatever is
// matched out of it.
re2::StringPiece sp(std::string_view s) { return {s.data(), s.size()}; }

// The whole text of a stored file of `proc`, or why it cannot be read.
rigkit::Result<std::string> readProcFile(schema::ReportReader& report, const std::string& host, const std::string& name) {
  // Opening and reading can both fail; both errors leave through the same Result, so callers need
  // a single test.
  auto f = collectors::ProcFileReader(report, host, name);
  if (!f) return Fail(f.error());
  return collectors::readFile(*f);
}

// Searches the whole cpuinfo text of each host, so one processor line with the flag is enough for
// the host to pass. The two flags are judged separately: a host without either gets a Failure and
// a Warning.
std::vector<Result> checkCpuFeatures(schema::ReportReader& report) {
  std::vector<Result> out;
  for (const auto& host : report.Hosts()) {
    auto cpuinfo = readProcFile(report, host, "cpuinfo");
    if (!cpuinfo) {
      out.push_back(UnavailableForHost("cpuinfo", host, cpuinfo.error()));
      continue;
    }
    if (!re2::RE2::PartialMatch(sp(*cpuinfo), patterns().sse)) {
      out.push_back({Status::Failure, fmt::format("SSE4.2 CPU extensions unavailable on {}", host)});
    }
    if (!re2::RE2::PartialMatch(sp(*cpuinfo), patterns().avx)) {
      out.push_back({Status::Warning, fmt::format("AVX2 CPU extensions unavailable on {}", host)});
      // The node results go directly behind the warning of their host. This runs only for hosts
      // without the avx2 flag, since the question is whether nodes there are set to use AVX2
      // regardless.
      auto nodes = checkLoadDataCompile(report, host);
      out.insert(out.end(), nodes.begin(), nodes.end());
    }
  }
  return out;
}

// Compares models at two levels: between the processors of one host inside the loop, and between
// hosts after it. Hosts whose cpuinfo is unreadable or names no model get their own result and
// take no part in the comparison.
std::vector<Result> checkCpuModel(schema::ReportReader& report) {
  std::vector<Result> out;
  std::map<std::string, std::vector<std::string>> hostsByModel;
  for (const auto& host : report.Hosts()) {
    auto cpuinfo = readProcFile(report, host, "cpuinfo");
    if (!cpuinfo) {
      out.push_back(UnavailableForHost("cpuinfo", host, cpuinfo.error()));
      continue;
    }
    // Number of "model name" lines per model on this host. FindAndConsume moves `input` past each
    // match, which is what ends the loop; `input` points into *cpuinfo and owns nothing.
    std::map<std::string, int> counts;
    re2::StringPiece input = sp(*cpuinfo);
    std::string model;
    while (re2::RE2::FindAndConsume(&input, patterns().cpuModelName, &model)) ++counts[model];
    // A cpuinfo without "model name" lines is reported as unavailable, so that the host does not
    // silently drop out.
    if (counts.empty()) {
      out.push_back(UnavailableForHost("model name", host, std::string_view("not found in cpuinfo")));
      continue;
    }
    // For example, 32 lines of model A and 32 of model B give the warning and then the notes "A
    // (32)" and "B (32)".
    if (counts.size() > 1) {
      out.push_back({Status::Warning, fmt::format("CPU models not the same on host {}", host)});
      for (const auto& [name, n] : counts) out.push_back({Status::Note, fmt::format("{} ({})", name, n)});
    }
    // A mixed host is listed under each of its models, so it also makes the comparison across
    // hosts below see two models.
    for (const auto& [name, n] : counts) hostsByModel[name].push_back(host);
  }
  // One model gives a note; none means that no host supplied a model, and the results already
  // added say why.
  if (hostsByModel.size() < 2) {
    if (!hostsByModel.empty()) out.push_back({Status::Note, fmt::format("{} on all", hostsByModel.begin()->first)});
  } else {
    out.push_back({Status::Warning, "Not all CPU models the same"});
    for (const auto& [name, hosts] : hostsByModel) {
      out.push_back({Status::Note, fmt::format("CPU model {} on {}", name, util::JoinStrings(hosts, ", "))});
    }
  }
  return out;
}

// Checks each host's version against the oldest supported one and then compares the hosts with
// each other. The two verdicts are independent, so an unsupported kernel that runs everywhere
// yields failures per host and still the "on all" note.
std::vector<Result> checkKernelVersions(schema::ReportReader& report) {
  std::vector<Result> out;
  std::map<std::string, std::vector<std::string>> hostsByVersion;
  for (const auto& host : report.Hosts()) {
    auto version = readProcFile(report, host, "version");
    if (!version) {
      out.push_back(UnavailableForHost("/proc/version", host, version.error()));
      continue;
    }
    // The outer group of the pattern is the first capture: "Linux version 5.14.0-70" gives whole
    // "5.14", major "5" and minor "14". The patch level is not captured, so 5.14.0 and 5.14.21
    // count as the same version.
    std::string whole, major, minor;
    if (!re2::RE2::PartialMatch(sp(*version), patterns().kernelVersion, &whole, &major, &minor)) {
      out.push_back(UnavailableForHost("/proc/version", host, std::string_view("not found in /proc/version")));
      continue;
    }
    // The major version counts as a number; the minor keeps its comparison
    // as text.
    auto majorNumber = util::ParseUint64(major);
    // With "2.6.32" the major is 2 and the minor "6", which sorts before "60" as its prefix, so
    // the host fails; "3.10" already passes on its major. A major too large to parse skips this
    // test.
    if (majorNumber && *majorNumber <= 2 && minor <= "60") {
      out.push_back({Status::Failure, fmt::format("Kernel version {} is not supported on {}", whole, host)});
    }
    // Unsupported versions are grouped as well, so that the comparison covers each host whose
    // version was read.
    hostsByVersion[whole].push_back(host);
  }
  if (hostsByVersion.size() < 2) {
    if (!hostsByVersion.empty()) out.push_back({Status::Note, fmt::format("{} on all", hostsByVersion.begin()->first)});
  } else {
    out.push_back({Status::Failure, "Not all kernel versions the same"});
    for (const auto& [v, hosts] : hostsByVersion) {
      out.push_back({Status::Note, fmt::format("{} on {}", v, util::JoinStrings(hosts, ", "))});
    }
  }
  return out;
}

// Checks two settings on each host. The setting is the outer loop, so the results for "enabled" on
// the hosts come before those for "defrag".
std::vector<Result> checkTransparentHugepage(schema::ReportReader& report) {
  std::vector<Result> out;
  const auto hosts = report.Hosts();
  for (const char* name : {"enabled", "defrag"}) {
    const std::string resource = std::string("/sys/kernel/mm/transparent_hugepage/") + name;
    for (const auto& host : hosts) {
      auto f = collectors::TransparentHugepageFileReader(report, host, name);
      // Carries the first error forward: a file that cannot be opened or read becomes the error of
      // `text` and then of `option`, leaving one failure branch for three steps.
      auto text = f ? collectors::readFile(*f) : rigkit::Result<std::string>(Fail(f.error()));
      auto option = text ? parseTransparentHugepage(*text) : rigkit::Result<std::string>(Fail(text.error()));
      if (!option) {
        out.push_back(UnavailableForHost(resource, host, option.error()));
        continue;
      }
      // Only "never" passes. A file with "always [madvise] never" yields the option "madvise" and
      // a Failure.
      if (*option != "never") out.push_back({Status::Failure, fmt::format("{} is [{}] on {}", resource, *option, host)});
    }
  }
  // The helper is given the collected results, so it has to run after both loops.
  helpers::AppendDocumentationNoteOnFailure(out, "transparent-hugepage");
  return out;
}

// Reads both sysctls and the CommitLimit line before it judges, so a host that lacks one of them
// gets an unavailable result whatever its overcommit mode is.
std::vector<Result> checkVMOvercommit(schema::ReportReader& report) {
  std::vector<Result> out;
  for (const auto& host : report.Hosts()) {
    auto memory = collectors::SysctlReader(report, host, "vm.overcommit_memory");
    if (!memory) {
      out.push_back(UnavailableForHost("sysctl", host, memory.error()));
      continue;
    }
    auto ratio = collectors::SysctlReader(report, host, "vm.overcommit_ratio");
    if (!ratio) {
      out.push_back(UnavailableForHost("sysctl", host, ratio.error()));
      continue;
    }
    auto meminfo = readProcFile(report, host, "meminfo");
    if (!meminfo) {
      out.push_back(UnavailableForHost("meminfo", host, meminfo.error()));
      continue;
    }
    std::string commitLimit;
    if (!re2::RE2::PartialMatch(sp(*meminfo), patterns().commitLimit, &commitLimit)) {
      out.push_back(UnavailableForHost("CommitLimit", host, std::string_view("not found in meminfo")));
      continue;
    }
    // Mode 1 warns by itself, and mode 2 warns when the ratio is 98 or less. Mode 0, or mode 2
    // with a ratio of 99 and up, adds nothing. Mode 2 with ratio 50 yields one warning and three
    // notes: the mode, the ratio and the CommitLimit.
    if (*memory == 1) {
      out.push_back({Status::Warning,
                     fmt::format("vm.overcommit_memory = {} on {}. The Linux kernel will always overcommit memory, and "
                                 "never check if enough memory is available. This increases the risk of out-of-memory "
                                 "situations",
                                 *memory, host)});
    } else if (*memory == 2 && *ratio <= 98) {
      out.push_back({Status::Warning,
                     fmt::format("Abnormal configuration of vm.overcommit_memory and vm.overcommit_ratio detected on {}.",
                                 host)});
      out.push_back({Status::Note,
                     fmt::format("vm.overcommit_memory = {} on {}. The Linux kernel will not overcommit memory, and only "
                                 "allocate as much memory as defined in overcommit_ratio",
                                 *memory, host)});
      out.push_back({Status::Note, fmt::format("vm.overcommit_ratio = {} on {}.", *ratio, host)});
      out.push_back({Status::Note, fmt::format("CommitLimit = {} on {}.", commitLimit, host)});
    }
  }
  return out;
}

// Requires vm.min_free_kbytes to be at least one percent of the host's MemTotal, both taken in kB.
std::vector<Result> checkMinFreeKbytes(schema::ReportReader& report) {
  std::vector<Result> out;
  for (const auto& host : report.Hosts()) {
    auto minFree = collectors::SysctlReader(report, host, "vm.min_free_kbytes");
    if (!minFree) {
      out.push_back(UnavailableForHost("sysctl", host, minFree.error()));
      continue;
    }
    auto meminfo = readProcFile(report, host, "meminfo");
    if (!meminfo) {
      out.push_back(UnavailableForHost("meminfo", host, meminfo.error()));
      continue;
    }
    std::string memTotalText;
    if (!re2::RE2::PartialMatch(sp(*meminfo), patterns().memTotal, &memTotalText)) {
      out.push_back(UnavailableForHost("MemTotal", host, std::string_view("not found in meminfo")));
      continue;
    }
    // The pattern accepts any text before " kB", so this is where a value that is not a number is
    // caught; it counts as a Failure, not as an unavailable reading.
    auto memTotal = util::ParseUint64(memTotalText);
    if (!memTotal) {
      out.push_back(
          {Status::Failure, fmt::format("expected MemTotal to be an integer on {}, got {}", host, memTotalText)});
      continue;
    }
    // The division drops the remainder: MemTotal 65932132 gives a limit of 659321, so 67584 fails
    // and 659321 passes. From 2^32 up the setting passes whatever the memory size. The shifted 1
    // has to be 64 bits wide, as shifting a 32-bit one by 32 is undefined.
    if (*minFree < (std::uint64_t{1} << 32) && *minFree < *memTotal / 100) {
      out.push_back({Status::Failure, fmt::format("vm.min_free_kbytes = {} too low on {}", *minFree, host)});
    }
  }
  helpers::AppendDocumentationNoteOnFailure(out, "configure-linux-vm-settings");
  return out;
}

std::vector<Result> checkMaxMapCount(schema::ReportReader& report) {
  std::vector<Result> out;
  for (const auto& host : report.Hosts()) {
    auto count = collectors::SysctlReader(report, host, "vm.max_map_count");
    if (!count) {
      out.push_back(UnavailableForHost("sysctl", host, count.error()));
      continue;
    }
    // The limit itself passes; 999999999 is the highest value that fails.
    if (*count < 1000000000) {
      out.push_back({Status::Failure, fmt::format("vm.max_map_count = {} too low on {}", *count, host)});
    }
  }
  helpers::AppendDocumentationNoteOnFailure(out, "configure-linux-vm-settings");
  return out;
}

// Judges the shell's open-files limit first and the system-wide fs.file-max second, then compares
// the two.
std::vector<Result> checkMaxOpenFiles(schema::ReportReader& report) {
  // Signed like the parsed ulimit it is compared with; the two constants below are unsigned for
  // the comparisons with fs.file-max.
  constexpr std::int64_t minLimit = 1000000;
  constexpr std::uint64_t recommended = 1024000, minimum = 128000;
  std::vector<Result> out;
  for (const auto& host : report.Hosts()) {
    auto ulimit = collectors::UlimitReader(report, host);
    if (!ulimit) {
      out.push_back(UnavailableForHost("ulimit", host, ulimit.error()));
      continue;
    }
    auto limit = parseUlimitForOpenFiles(ulimit->Stdout);
    if (!limit) {
      out.push_back(UnavailableForHost("open files ulimit", host, limit.error()));
      continue;
    }
    // A host that fails here is not examined further, which also keeps small or negative limits
    // away from the unsigned cast below.
    if (*limit < minLimit) {
      out.push_back({Status::Failure, fmt::format("open files ulimit too low on {} ({}), it must be at least ({})", host,
                                                  *limit, minLimit)});
      continue;
    }
    auto fileMax = collectors::SysctlReader(report, host, "fs.file-max");
    if (!fileMax) {
      out.push_back(UnavailableForHost("fs.file-max", host, fileMax.error()));
      continue;
    }
    // 128000 itself still fails, 128001 to 1023999 warn, and 1024000 passes. The comparison with
    // the ulimit is separate: a file-max of 500000 draws two warnings, as it is below the
    // recommendation and below an accepted ulimit of a million or more.
    if (*fileMax <= minimum) {
      out.push_back({Status::Failure,
                     fmt::format("fs.file-max = {} is too low on {}, recommended value is {}, minimum value is {}",
                                 *fileMax, host, recommended, minimum)});
    } else if (*fileMax < recommended) {
      out.push_back({Status::Warning, fmt::format("fs.file-max = {} might be low on {}, recommended minimum is {}",
                                                  *fileMax, host, recommended)});
    }
    // The limit is at least a million here, so it compares as unsigned.
    if (*fileMax < static_cast<std::uint64_t>(*limit)) {
      out.push_back({Status::Warning, fmt::format("open files ulimit ({}) is set higher than fs.file-max value ({}) on {}",
                                                  *limit, *fileMax, host)});
    }
  }
  helpers::AppendDocumentationNoteOnFailure(out, "increase-file-descriptor-limit");
  return out;
}

}  // namespace

// Reads the stored SHOW VARIABLES of the host's nodes and sorts those with use_avx2 set to ON by
// server version. Trouble with one node becomes a result and the walk goes on; if the reading as a
// whole fails, a single warning is returned.
std::vector<Result> checkLoadDataCompile(schema::ReportReader& report, const std::string& host) {
  auto variables = collectors::ReadShowVariables(report, host);
  if (!variables) return {{Status::Warning, fmt::format("Show variables output not obtained for host {}", host)}};
  // Parsed once for the whole run. The dereference without a test relies on the literal being a
  // valid version, so an edit here must keep the strict form.
  static const auto first = *cluster::SemanticVersion::ParseStrict("6.7.4");
  static const auto fixed = *cluster::SemanticVersion::ParseStrict("6.7.12");
  const std::string link = helpers::DocumentationLink("avx2-omitted-from-cpuid");
  std::vector<Result> out;
  for (const auto& [id, node] : *variables) {
    const std::string label = report.NodeInfo(id);
    if (node.Err || !node.Variables) {
      out.push_back({Status::Warning, fmt::format("show variables output not obtained for node {}", label)});
      continue;
    }
    const auto& vars = *node.Variables;
    auto avx = vars.find("use_avx2");
    // A node that lacks the variable or has it at another value does not use AVX2, so the missing
    // flag does not concern it and its version is not looked at.
    if (avx == vars.end() || avx->second != "ON") continue;
    auto version = vars.find("dravin_version");
    if (version == vars.end()) {
      out.push_back({Status::Failure, fmt::format("dravin_version for {} not found in show variables output", label)});
      continue;
    }
    auto v = cluster::SemanticVersion::ParseStrict(version->second);
    if (!v) {
      out.push_back({Status::Failure, fmt::format("failed to parse dravin_version {}", version->second)});
      continue;
    }
    // The bounds split versions in three: 6.7.3 is skipped, 6.7.4 to 6.7.11 fail, and 6.7.12
    // onwards gets the warning about lost optimizations. The tests must stay in this order,
    // because the second does not check the lower bound.
    if (*v < first) continue;
    if (*v < fixed) {
      out.push_back(
          {Status::Failure, fmt::format("Unable to compile LOAD DATA on node {}. For details see {}", label, link)});
    } else {
      out.push_back({Status::Warning,
                     fmt::format("Important avx2 optimizations are be partially disabled, despite likely hardware "
                                 "support. This may be caused by an old or misconfigured hypervisor. Detected for node "
                                 "{}. For details see {}",
                                 label, link)});
    }
  }
  return out;
}

// Returns a copy of the bracketed text, so the result does not depend on the lifetime of `text`.
// Text without brackets is an error, not an empty option.
rigkit::Result<std::string> parseTransparentHugepage(std::string_view text) {
  std::string option;
  if (!re2::RE2::PartialMatch(sp(text), patterns().transparentHugepage, &option)) {
    return Fail(Error("failed to parse selected option"));
  }
  return option;
}

// Tries the "open files" form and then "nofiles", and takes the first that matches. For "open
// files (-n) 1048576" the result is 1048576; output with neither form, or without digits on that
// line, is an error.
rigkit::Result<std::int64_t> parseUlimitForOpenFiles(std::string_view text) {
  re2::StringPiece whole, digits;
  // Slot 0 receives the whole match and slot 1 the digits; both point into `text`. The whole match
  // is kept for the error message.
  re2::StringPiece groups[2];
  bool found = false;
  for (const re2::RE2* re : {&patterns().openFiles, &patterns().openFilesOldFormat}) {
    if (re->Match(sp(text), 0, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
      found = true;
      break;
    }
  }
  if (!found) return Fail(Error("open files not in ulimit output"));
  whole = groups[0];
  digits = groups[1];
  // The group holds nothing but digits, so the failure to expect is a number too large for 64
  // bits.
  auto n = util::ParseInt64(std::string_view(digits.data(), digits.size()));
  if (!n) {
    return Fail(Wrapf(n.error(), "failed to parse ulimit open files capture ('{}') as int",
                      std::string_view(whole.data(), whole.size())));
  }
  return *n;
}

// Touches the patterns first, so that a bad expression stops the program when the list is built
// and not in the middle of a report.
std::vector<Checker> HostCpuKernelCheckers() {
  (void)patterns();
  return {
      {"cpuFeatures", "Checks if host CPUs have SSE4.2 and AVX2 instructions", true, checkCpuFeatures},
      {"cpuModel",
       "Checks if CPU model is the same on all hosts in the cluster. This misconfiguration can cause clustering "
       "heartbeats to malfunction.",
       true, checkCpuModel},
      {"kernelVersions", "Checks if there are consistent kernel versions on all hosts", true, checkKernelVersions},
      {"maxMapCount", "Check if vm.max_map_count is configured correctly", true, checkMaxMapCount},
      {"maxOpenFiles", "Check if open files ulimit is configured correctly", true, checkMaxOpenFiles},
      {"minFreeKbytes", "Check if vm.min_free_kbytes is configured correctly", true, checkMinFreeKbytes},
      {"transparentHugepage", "Checks system transparent hugepage settings", true, checkTransparentHugepage},
      {"vmOvercommit", "Check virtual memory overcommit settings", true, checkVMOvercommit},
  };
}

}  // namespace rigkit::report::checkers
