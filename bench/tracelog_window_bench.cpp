// The trace-log tails on this machine's file system: the last 10 MiB of
// sparse logs of 20 MB to 2 GiB, and the last week of generated trace logs
// of 20 MB and 200 MB that hold the same number of lines per day. Finding
// the tail and the week should cost about the logarithm of the log's size;
// counting within the week, the same for every size.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "report/checkers/tracelog_window.h"
#include "util/file_system.h"
#include "util/read_from_end.h"

namespace {

namespace checkers = rigkit::report::checkers;

// Files made once per run in a directory of their own, removed at exit.
struct Files {
  Files() {
    char tmpl[] = "/tmp/rigkit-tracelog-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::map<std::string, std::string> made;
};

Files& files() {
  static Files f;
  return f;
}

std::string sparse(std::int64_t size) {
  const std::string path = fmt::format("{}/sparse-{}", files().dir, size);
  if (files().made.contains(path)) return path;
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  (void)::ftruncate(fd, size);
  // A line feed every 4 KiB of the last 11 MiB, so the cut finds one soon.
  for (std::int64_t at = size - (11LL << 20); at < size; at += 4096) (void)::pwrite(fd, "\n", 1, at);
  ::close(fd);
  files().made[path] = path;
  return path;
}

// 1,000 lines of about 80 bytes per day, as many days as the size takes.
std::string tracelog(std::int64_t size) {
  const std::string path = fmt::format("{}/dravin-{}.log", files().dir, size);
  if (files().made.contains(path)) return path;
  std::FILE* out = std::fopen(path.c_str(), "w");
  using namespace std::chrono;
  sys_days day = sys_days{year{2019} / 1 / 1};
  long n = 0;
  for (std::int64_t written = 0; written < size; day += days{1}) {
    const std::string date = checkers::FormatDate(day);
    for (int i = 0; i < 1000; ++i) {
      ++n;
      written += std::fprintf(out, "%010ld %s 12:00:%02d.%06ld   INFO: Thread 115%03d: %s\n", n, date.c_str(), i % 60,
                              n % 1000000, i, i % 97 == 0 ? "Not enough memory available" : "background work done");
    }
  }
  std::fclose(out);
  files().made[path] = path;
  return path;
}

void BM_ReadFromEndOfSparseLog(benchmark::State& state) {
  rigkit::util::OsFileSystem fs;
  const std::string path = sparse(state.range(0));
  for (auto _ : state) {
    auto tail = rigkit::util::ReadFromEnd(fs, path, 10ULL << 20);
    if (!tail) state.SkipWithError(tail.error().What().c_str());
    benchmark::DoNotOptimize(tail);
  }
}
BENCHMARK(BM_ReadFromEndOfSparseLog)->Arg(20LL << 20)->Arg(200LL << 20)->Arg(2LL << 30)->Unit(benchmark::kMillisecond);

template <bool Count>
void weekOf(benchmark::State& state) {
  rigkit::util::OsFileSystem fs;
  const std::string path = tracelog(state.range(0) * 1000 * 1000);
  auto f = fs.OpenFile(path, O_RDONLY, 0);
  auto log = checkers::LogSection::Of(**f);
  std::int64_t window = 0;
  for (auto _ : state) {
    auto w = checkers::tracelogTimeWindowReader(*log, std::chrono::seconds(604800));
    if (!w) {
      state.SkipWithError(w.error().What().c_str());
      break;
    }
    window = w->Size();
    if constexpr (Count) {
      auto counts = checkers::countTracelogMessagesContaining(*w, {"Not enough memory available", "Low memory during replay",
                                                                   "buffer manager memory allocation failure"});
      benchmark::DoNotOptimize(counts);
    }
  }
  state.counters["window_MB"] = static_cast<double>(window) / 1e6;
}

void BM_FindLastWeek(benchmark::State& state) { weekOf<false>(state); }
void BM_FindAndCountLastWeek(benchmark::State& state) { weekOf<true>(state); }
BENCHMARK(BM_FindLastWeek)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindAndCountLastWeek)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
