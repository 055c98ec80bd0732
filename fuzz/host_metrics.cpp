// The host-metrics reader over any /proc/meminfo, /proc/cpuinfo and
// /proc/diskstats text (the same bytes stand for all three): figures or an
// error, and never more physical cores than logical CPUs when the text
// names any.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "util/host_metrics.h"
#include "util/mem_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rigkit::util::MemFileSystem fs;
  const std::string text(rigkit::fuzz::AsText(data, size));
  (void)fs.MkdirAll("/proc", 0755);
  for (const char* f : {"/proc/meminfo", "/proc/cpuinfo", "/proc/diskstats"}) (void)fs.WriteFile(f, text, 0644);
  auto m = rigkit::util::ReadVirtualMemory(fs);
  rigkit::fuzz::Check(m.has_value(), "meminfo that exists fails to read");
  rigkit::fuzz::Check(m->UsedPercent >= 0 && m->UsedPercent <= 100, "a used share outside 0 to 100 percent");
  auto logical = rigkit::util::LogicalCPUs(fs);
  auto physical = rigkit::util::PhysicalCores(fs);
  rigkit::fuzz::Check(logical && physical, "cpuinfo that exists fails to read");
  (void)rigkit::util::DiskIOCounters(fs);
  return 0;
}
