// The readers of df, mount, sysctl and ps output over outputs of 1,000 to
// 10,000 lines: their time should grow linearly with the number of lines.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <string>

#include "report/checkers/catalogue.h"
#include "report/collectors/shell_parsers.h"
#include "report/schema/report_reader.h"
#include "report/schema/report_writer.h"
#include "report/schema/unpack.h"
#include "util/mem_file_system.h"

namespace {

namespace c = rigkit::report::collectors;

// Odd rows carry a decimal point and each row a decimal comma, so both forms of size get parsed: i
// = 1 gives 11.5G, 1,5G, 101M and 1% on /srv/data/1.
std::string dfText(int64_t n) {
  std::string out = "Filesystem      Size  Used Avail Use% Mounted on\n";
  for (int64_t i = 0; i < n; ++i) {
    out += fmt::format("/dev/mapper/vg{}-data{}  {}{}G  1,5G  {}M  {}% /srv/data/{}\n", i % 7, i, 10 + i % 90,
                       i % 2 ? ".5" : "", 100 + i % 900, i % 100, i);
  }
  return out;
}

// Row 17 reads /dev/sdr1 on /srv/data/17 type xfs, the mount that BM_ParseMounts later looks up;
// rows divisible by 3 are ext4.
std::string mountText(int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    out += fmt::format("/dev/sd{}{} on /srv/data/{} type {} (rw,relatime,attr2,inode64,logbufs=8,noquota)\n",
                       static_cast<char>('a' + i % 26), i % 16, i, i % 3 ? "xfs" : "ext4");
  }
  return out;
}

// i / 50 and i % 50 together make the names distinct: i = 51 gives net.ipv4.conf.if1.setting_1 =
// 357. The closing line brings the text to n + 1 settings.
std::string sysctlText(int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += fmt::format("net.ipv4.conf.if{}.setting_{} = {}\n", i / 50, i % 50, i * 7);
  return out + "vm.max_map_count = 65530\n";
}

// The PID, port and config file differ from row to row. The single process in state Z comes last,
// so a search for defunct processes has to read through the n ordinary rows before it.
std::string psText(int64_t n) {
  std::string out = "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n";
  for (int64_t i = 0; i < n; ++i) {
    out += fmt::format("dravin  {:>7}  0.{}  1.{} 1234567 654321 ?        Sl   Dec15  12:{:02} /opt/dravin/bin/worker "
                       "--port {} --config /etc/dravin/node-{}.cnf\n",
                       1000 + i, i % 10, i % 10, i % 60, 3306 + i, i);
  }
  return out + "dravin     4242  0.0  0.0      0     0 ?        Z    10:00   0:00 [dravind] <defunct>\n";
}

void BM_ParseDf(benchmark::State& state) {
  const std::string text = dfText(state.range(0));
  for (auto _ : state) {
    auto rows = c::parseDf(text);
    if (!rows) state.SkipWithError(rows.error().What().c_str());
    benchmark::DoNotOptimize(rows);
  }
}

void BM_ParseMounts(benchmark::State& state) {
  const std::string text = mountText(state.range(0));
  for (auto _ : state) {
    auto m = c::parseMounts(text);
    if (!m) state.SkipWithError(m.error().What().c_str());
    // /srv/data/17/db is itself no mount point in the text, so the lookup has to settle on its
    // parent /srv/data/17. Its time counts along with the parsing.
    benchmark::DoNotOptimize(m->FindForPath("/srv/data/17/db"));
  }
}

void BM_ParseSysctl(benchmark::State& state) {
  const std::string text = sysctlText(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(c::parseSysctl(text));
}

// ps output goes through the two checkers that read it, over a one-host
// report in memory.
void BM_CheckPs(benchmark::State& state) {
  using namespace rigkit;
  util::MemFileSystem fs;
  {
    // The inner block closes the writer and then the file, so the archive is complete when
    // UnpackReport reads it. None of this set-up is timed.
    auto out = fs.OpenFile("/r.tar.gz", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto w = report::schema::ReportWriter::Create(**out, "r", "bench", std::chrono::system_clock::now(), "1");
    report::schema::CollectorOutput o;
    o.AddReader("ps_stdout", report::schema::NewBytesBody("ps_stdout", psText(state.range(0))), nullptr);
    (void)(*w)->WriteCollector("h1", "ps", &o, nullptr);
    (void)(*w)->Close();
    (void)(*out)->Close();
  }
  (void)fs.MkdirAll("/r", 0755);
  (void)report::schema::UnpackReport(fs, "/r.tar.gz", "/r");
  auto reader = report::schema::NewReportReader(fs, "/r");
  const auto& index = report::checkers::CheckerIndex();
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.at("defunctProcesses").Check(**reader));
    benchmark::DoNotOptimize(index.at("orchestratorProcesses").Check(**reader));
  }
}

// Ten times the lines in the second run should take about ten times as long; a far larger ratio
// means the parsing is no longer linear.
BENCHMARK(BM_ParseDf)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMounts)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSysctl)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckPs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
