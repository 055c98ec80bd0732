// Server package formats, the package manager of one host, and what a
// package file says of itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rigkit/system/host.h"
#include "rigkit/system/package_info.h"
#include "util/commander/commander.h"
#include "util/context.h"
#include "util/error.h"
#include "util/pflag.h"

namespace rigkit::util {
class FileSystem;
}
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

// Both package tools on one host; callers recognise it by its text.
inline const Error ErrMultiplePackageManagers = Error::Sentinel("Both dpkg and rpm package managers found on the system");

// The package tool of the runner's host; never Tar.
[[nodiscard]] Result<TypePtr> Detect(const Context& ctx, const util::commander::Commander& exec);

// Identifies a package file of the management host.
[[nodiscard]] Result<Metadata> Inspect(util::FileSystem& fs, const std::string& path);

// The value of an option that forces a package format: "deb", "rpm",
// "tar" or unset.
class PackageFormatFlag final : public util::PflagValue {
 public:
  [[nodiscard]] Status Set(std::string_view text) override;
  std::string String() const override { return value_; }
  std::string Type() const override { return "{deb, rpm, tar}"; }
  // The format named, or none when unset.
  TypePtr PackageManager() const;

 private:
  std::string value_;
};

// Whether `name` is `base` followed directly by a version of three
// dot-separated numbers with an optional "-" and suffix ("dravin-server7.0.15").
// `base` is a pattern; an invalid one is an error.
class VersionedName {
 public:
  [[nodiscard]] static Result<VersionedName> Compile(const std::string& base);
  bool Match(std::string_view name) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The detail of a failed query that is the host's own answer that what it
// asked for is not there (no such file, no package owns it); a query cut
// short by its context or its connection never carries it.
struct NotThere {};

// Whether `err` is such an answer, a program look-up's included.
[[nodiscard]] bool IsNotThere(const Error& err);

// The real file behind `path` on the runner's host (symbolic links followed).
// A path that does not resolve fails with NotThere.
[[nodiscard]] Result<std::string> Readlink(const Context& ctx, const util::commander::Commander& exec,
                                           const std::string& path);

}  // namespace rigkit::system::pkg
