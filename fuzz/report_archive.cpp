// The report archive readers over any bytes taken as a .tar.gz: the host
// name, one host's unpacking and the whole unpacking (also into memory
// within a limit), then the report reader over what was unpacked. Each
// either fails cleanly or succeeds, and nothing is ever written outside its
// output directory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "report/schema/report_reader.h"
#include "report/schema/unpack.h"
#include "util/mem_file_system.h"

namespace {

using rigkit::util::FileInfo;
using rigkit::util::MemFileSystem;

// Every path of the in-memory tree lies at or below /out, or is the input.
void CheckContained(MemFileSystem& fs) {
  auto s = fs.Walk("/", [](const std::string& path, const FileInfo*, const rigkit::Error*) -> rigkit::Status {
    if (path == "/" || path == "/in.tar.gz" || path == "/out" || path.starts_with("/out/")) return rigkit::Ok();
    __builtin_trap();
  });
  (void)s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemFileSystem fs;
  if (!fs.WriteFile("/in.tar.gz", std::string_view(reinterpret_cast<const char*>(data), size), 0644)) return 0;
  if (!fs.Mkdir("/out", 0755)) return 0;

  auto host = rigkit::report::schema::GetHostnameFromReport(fs, "/in.tar.gz");
  if (host && !host->empty()) (void)rigkit::report::schema::UnpackHostFromReport(fs, "/in.tar.gz", *host, "/out/host");
  CheckContained(fs);
  // Into a file system of its own, within a limit, as `check` unpacks.
  MemFileSystem within;
  (void)rigkit::report::schema::UnpackReportWithin(fs, "/in.tar.gz", within, "/out/all", 1 << 20);
  CheckContained(within);
  (void)fs.Mkdir("/out/all", 0755);
  if (!rigkit::report::schema::UnpackReport(fs, "/in.tar.gz", "/out/all")) {
    CheckContained(fs);
    return 0;
  }
  CheckContained(fs);

  auto reader = rigkit::report::schema::NewReportReader(fs, "/out/all");
  if (!reader) return 0;
  for (const auto& h : (*reader)->Hosts()) {
    for (const char* id : {"nodes", "dravinctlInfo", "collectionErrors"}) {
      auto c = (*reader)->Collector(h, id);
      if (!c) continue;
      nlohmann::json j;
      (void)(*c)->Unmarshal(j);
      (void)(*c)->HasFiles();
      (void)(*c)->Files();
    }
  }
  (void)(*reader)->NodeInfo("none");
  return 0;
}
