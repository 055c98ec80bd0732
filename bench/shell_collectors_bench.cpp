// The 19 shell collectors through the suite's runner and the report
// writer, against the same 19 commands run one after another by a shell
// script that writes their output to files. Report the "min" rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "report/collectors/shell.h"
#include "report/driver/collector_env.h"
#include "report/schema/report_writer.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace {

using namespace rigkit;

// Takes the times of the five repetitions set below; min_element needs at least one value, or its
// result may not be dereferenced.
double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The static makes the directory and run.sh at the first call and hands the same path to both
// benchmarks afterwards. The stream closes when the lambda returns, so the script is complete
// before a caller can run it.
const std::string& dir() {
  static const std::string d = [] {
    char tmpl[] = "/tmp/rigkit-shell-bench-XXXXXX";
    std::string p = ::mkdtemp(tmpl);
    std::ofstream s(p + "/run.sh");
    s << "#!/bin/sh\ncd " << p << "\n";
    for (const auto& cfg : report::collectors::ShellCollectorConfigs()) {
      s << cfg.Cmd;
      // Single quotes stop the shell from splitting or expanding an argument, as long as it holds
      // no single quote itself.
      for (const auto& a : cfg.Args) s << " '" << a << "'";
      s << " > " << cfg.ID << "_stdout 2> " << cfg.ID << "_stderr\n";
    }
    return p;
  }();
  return d;
}

void BM_ShellCollectors(benchmark::State& state) {
  util::OsFileSystem osfs;
  report::driver::CollectorEnv env;
  env.Exec = util::commander::LocalCommander();
  env.Fs = &osfs;
  std::vector<report::collectors::Collector> collectors;
  for (auto& cfg : report::collectors::ShellCollectorConfigs()) {
    collectors.push_back(report::collectors::ShellCollector(std::move(cfg)));
  }
  for (auto _ : state) {
    // If dir() has not run yet, its set-up falls into this first timed pass; the minimum of five
    // runs leaves that out.
    auto out = osfs.OpenFile(dir() + "/report.tar.gz", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto w = report::schema::ReportWriter::Create(**out, "report", "bench", std::chrono::system_clock::now(), "1.4.4");
    for (const auto& c : collectors) {
      auto got = c.Collect(Context::Background(), env, {});
      (void)(*w)->WriteCollector("host", c.ID, got.Output ? &*got.Output : nullptr, got.Err ? &*got.Err : nullptr);
    }
    (void)(*w)->Close();
    (void)(*out)->Close();
  }
}
BENCHMARK(BM_ShellCollectors)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ComputeStatistics("min", minOf);

void BM_ShellScript(benchmark::State& state) {
  const std::string cmd = "sh " + dir() + "/run.sh";
  for (auto _ : state) {
    // system() returns -1 if the child could not be created; a failing command merely changes the
    // exit status, which is let through.
    if (std::system(cmd.c_str()) < 0) std::abort();
  }
}
BENCHMARK(BM_ShellScript)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ComputeStatistics("min", minOf);

}  // namespace
