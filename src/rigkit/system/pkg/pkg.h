// Server package formats, the package manager of one host, and what a
// package file says of itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rigkit/system/host.h"
#include "rigkit/system/package_info.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::io {
class API;
}
namespace rigkit::system::connection {
class Connection;
}

namespace rigkit::system::pkg {

// The server packages of one host, through that host's own package tool.
class Manager {
 public:
  virtual ~Manager() = default;
  // Installs the package file at `path` on the host.
  [[nodiscard]] virtual Status Install(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::vector<PackageInfo>> InstalledPackages(const Context& ctx) = 0;
  // The installed package that owns the file.
  [[nodiscard]] virtual Result<std::string> Owner(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Status Uninstall(const Context& ctx, const std::string& name) = 0;
};

class Type;
// Formats are stateless: any two values of one kind are interchangeable.
using TypePtr = std::shared_ptr<const Type>;

// One server package format.
class Type {
 public:
  virtual ~Type() = default;
  // Whether `other` is the same format, whichever value it is.
  virtual bool EQ(const Type& other) const = 0;
  // The key of this format's package in the release index.
  virtual std::string GetOstrelPackageName() const = 0;
  // This format's package manager for one host.
  virtual std::unique_ptr<pkg::Manager> Manager(const Host& host, std::shared_ptr<connection::Connection> conn,
                                                std::shared_ptr<io::API> io) const = 0;
  // The same text as String.
  std::string MarshalText() const { return String(); }
  // Installing and removing packages of this format needs root on the host.
  virtual bool NeedsRoot() const = 0;
  virtual std::string String() const = 0;
};

TypePtr Dpkg();
TypePtr RPM();
TypePtr Tar();

// What a package file says of itself.
struct Metadata {
  std::string Name;
  std::string Version;
  TypePtr Type;
};

}  // namespace rigkit::system::pkg
