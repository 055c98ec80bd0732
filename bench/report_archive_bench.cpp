// The report archive against GNU tar on the same files: one host's report
// (20 MB of log text and 500 small JSON and text files) written by
// ReportWriter and by `tar czf`, then unpacked by UnpackReport and by
// `tar xzf`, both at gzip's default level. Also opening a 100-host report
// and labelling its 1,000 nodes. Report the "min" rows (best of five).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "report/collectors/nodes.h"
#include "report/schema/report_reader.h"
#include "report/schema/report_writer.h"
#include "report/schema/unpack.h"
#include "util/file_system.h"

namespace {

using namespace rigkit;
namespace fs = std::filesystem;

// Google Benchmark passes one value per repetition, five for the benchmarks here, so the vector is
// not empty and dereferencing min_element is valid.
double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The static local runs its lambda on the first call only, so every benchmark shares one directory
// and one set of input files. Whichever caller comes first pays for building them.
const std::string& root() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/rigkit-report-bench-XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    // One host's files: a trace log and many small records.
    fs::create_directories(d + "/src/host/logs");
    std::ofstream log(d + "/src/host/logs/dravin.log");
    // The fixed seed gives the same log text in every run of the program, so sizes and times stay
    // comparable between runs.
    std::uint64_t x = 7;
    std::size_t written = 0;
    while (written < 20 * 1000 * 1000) {
      // A linear congruential step; the unsigned product wraps modulo 2^64, which is well defined.
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      // The small remainders repeat often and compress well, while x >> 20 leaves a number of up
      // to 44 bits that hardly repeats.
      std::string line = "12345678 2026-12-16 10:" + std::to_string(x % 60) + ":00.000 INFO: Thread " +
                         std::to_string(x % 997) + ": replication of partition db_" + std::to_string(x % 64) +
                         " advanced to offset " + std::to_string(x >> 20) + "\n";
      log << line;
      written += line.size();
    }
    for (int i = 0; i < 500; ++i) {
      // Odd numbers become .json and even ones .txt, so f0.txt, f1.json and so on, 250 of each.
      std::ofstream f(d + "/src/host/f" + std::to_string(i) + (i % 2 ? ".json" : ".txt"));
      // The text value grows with i, from 200 to 699 characters, so the small files differ in
      // size.
      f << "{\n  \"name\": \"item " << i << "\",\n  \"values\": [1, 2, 3],\n  \"text\": \"" << std::string(200 + i, 'v')
        << "\"\n}\n";
    }
    // The log stream is closed as the lambda returns, so its buffered tail is on disk before any
    // caller of root() reads the tree.
    return d;
  }();
  return dir;
}

void writeReport() {
  util::OsFileSystem osfs;
  auto out = osfs.OpenFile(root() + "/ours.tar.gz", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto w = report::schema::ReportWriter::Create(**out, "report", "bench", std::chrono::system_clock::now(), "1.4.4");
  report::schema::CollectorOutput o;
  (void)o.AddAllFilesRecursive(osfs, root() + "/src/host", "files");
  // Aborting keeps a failed write from being reported as a fast one. The writer is closed before
  // the file it writes to.
  if (!(*w)->WriteCollector("host", "files", &o, nullptr) || !(*w)->Close()) std::abort();
  (void)(*out)->Close();
}

void BM_ReportWriter(benchmark::State& state) {
  for (auto _ : state) writeReport();
}
// One iteration per repetition makes each of the five values a single run, so "min" is the fastest
// run and not the lowest average.
BENCHMARK(BM_ReportWriter)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ComputeStatistics("min", minOf);

void BM_TarCzf(benchmark::State& state) {
  const std::string cmd = "tar czf " + root() + "/tar.tar.gz -C " + root() + "/src host";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
}
BENCHMARK(BM_TarCzf)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ComputeStatistics("min", minOf);

void BM_UnpackReport(benchmark::State& state) {
  // Writes the archive outside the timed loop, so this benchmark also works when a filter selects
  // it alone.
  writeReport();
  util::OsFileSystem osfs;
  for (auto _ : state) {
    // Clearing the output is left out of the time, and each run unpacks into an empty directory
    // instead of overwriting files.
    state.PauseTiming();
    fs::remove_all(root() + "/out");
    fs::create_directories(root() + "/out");
    state.ResumeTiming();
    if (!report::schema::UnpackReport(osfs, root() + "/ours.tar.gz", root() + "/out")) std::abort();
  }
}
BENCHMARK(BM_UnpackReport)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ComputeStatistics("min", minOf);

void BM_TarXzf(benchmark::State& state) {
  writeReport();
  // tar reads the archive ReportWriter made, not its own, so both unpackers get identical input.
  const std::string cmd = "tar xzf " + root() + "/ours.tar.gz -C " + root() + "/out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root() + "/out");
    fs::create_directories(root() + "/out");
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
}
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ComputeStatistics("min", minOf);

// A report of 100 hosts with 10 nodes each, unpacked.
const std::string& bigReport() {
  static const std::string dir = [] {
    std::string d = root() + "/big";
    util::OsFileSystem osfs;
    (void)osfs.MkdirAll(d, 0755);
    auto out = osfs.OpenFile(d + ".tar.gz", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto w = report::schema::ReportWriter::Create(**out, "report", "bench", std::chrono::system_clock::now(), "1.4.4");
    for (int h = 0; h < 100; ++h) {
      nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
      for (int n = 0; n < 10; ++n) {
        report::collectors::Node node;
        // Numbers run on across hosts: host 99, node 9 gives 99 * 10 + 9 = 999, the id that
        // BM_OpenAndLabel1000Nodes looks up.
        node.DravinID = "NODE" + std::to_string(h * 10 + n) + "ABCDEF0123456789ABCDEF0123456789";
        dravinctl::outputv1::DescribeNode dn;
        dn.DravinID = node.DravinID;
        dn.Role = n == 0 ? dravin::role::Role::Aggregator : dravin::role::Role::Leaf;
        dn.Port = 3306 + n;
        node.Props = dn;
        nodes.push_back(node);
      }
      report::schema::CollectorOutput o;
      o.Data = nodes;
      (void)(*w)->WriteCollector("host-" + std::to_string(h), "nodes", &o, nullptr);
    }
    (void)(*w)->Close();
    (void)(*out)->Close();
    (void)report::schema::UnpackReport(osfs, d + ".tar.gz", d);
    return d;
  }();
  return dir;
}

void BM_OpenAndLabel1000Nodes(benchmark::State& state) {
  util::OsFileSystem osfs;
  // Fetched before the loop, so building and unpacking the big report is not timed.
  const std::string& dir = bigReport();
  for (auto _ : state) {
    // A new reader in each iteration makes the time cover opening the report as well as the
    // lookup.
    auto r = report::schema::NewReportReader(osfs, dir);
    if (!r) std::abort();
    benchmark::DoNotOptimize((*r)->NodeInfo("NODE999ABCDEF0123456789ABCDEF0123456789"));
  }
}
BENCHMARK(BM_OpenAndLabel1000Nodes)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", minOf);

}  // namespace
