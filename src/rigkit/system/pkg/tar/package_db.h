// The tar install database packages.hcl of a host with tar installations:
// which unpacked package directories exist and which one is current.
#pragma once

#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/hcl/hcl.h"

namespace rigkit::system::pkg::tar {

// The file operations the database needs; a host connection's Fs serves.
class ContextFs {
 public:
  virtual ~ContextFs() = default;
  [[nodiscard]] virtual Result<bool> Exists(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Status MkdirAll(const Context& ctx, const std::string& path, unsigned mode) = 0;
  [[nodiscard]] virtual Result<std::string> ReadFile(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Status WriteFile(const Context& ctx, const std::string& path, const std::string& data,
                                         unsigned mode) = 0;
};

struct Package {
  std::string Path;
  bool Current = false;
  std::string Status;

  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    using util::hcl::Omit;
    c.Attr("path", r.Path);
    c.Attr("current", r.Current, Omit::kIfEmpty);
    c.Attr("status", r.Status, Omit::kIfEmpty);
  }
  bool operator==(const Package&) const = default;
};

struct PackageFileV1 {
  std::vector<Package> Packages;
  int Version() const { return 1; }
  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    c.Blocks("package", r.Packages);
  }
};

class PackageDB {
 public:
  PackageDB(ContextFs& fs, std::string dbPath) : fs_(&fs), dbPath_(std::move(dbPath)) {}

  // The entries in file order with resolved paths; none when the file is missing.
  [[nodiscard]] Result<std::vector<Package>> Read(const Context& ctx) const;
  // The entry marked current.
  [[nodiscard]] Result<Package> Current(const Context& ctx) const;

 private:
  ContextFs* fs_;
  std::string dbPath_;
};

// Opens the database at `path`; reads nothing yet.
inline PackageDB NewPackageDB(ContextFs& fs, std::string path) { return PackageDB(fs, std::move(path)); }

}  // namespace rigkit::system::pkg::tar
