// The tar install database over any file text: reading fails cleanly or
// gives entries that a transaction writes back and a second read gives
// again unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rigkit/system/local_fs.h"
#include "rigkit/system/pkg/tar/package_db.h"
#include "util/mem_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rigkit;
  auto mem = std::make_shared<util::MemFileSystem>();
  if (!mem->MkdirAll("/data/tar", 0755)) return 0;
  if (!mem->WriteFile("/data/tar/packages.hcl", std::string(reinterpret_cast<const char*>(data), size), 0644)) {
    return 0;
  }
  system::LocalContextFs fs(mem);
  system::pkg::tar::PackageDB db(fs, "/data/tar/packages.hcl");
  const Context ctx = Context::Background();
  auto first = db.Read(ctx);
  if (!first) return 0;
  auto st = db.Transaction(ctx, [](auto entries) -> Result<std::vector<system::pkg::tar::Package>> { return entries; });
  if (!st) return 0;  // a newer file is refused
  auto second = db.Read(ctx);
  if (!second || *second != *first) __builtin_trap();
  return 0;
}
