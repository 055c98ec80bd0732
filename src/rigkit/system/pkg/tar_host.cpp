#include <algorithm>

#include <fmt/core.h>

#include "dravinctl/client/client.h"
#include "dravinctl/config/config_file.h"
#include "rigkit/system/pkg/managers.h"
#include "util/fatal.h"
#include "util/path.h"

namespace rigkit::system::pkg {

using util::commander::RunCaptured;

namespace {

constexpr std::string_view kPackageDirPrefix = "dravin-server-";

// The package directory an archive unpacks into must be one plain name
// inside the install directory: a name such as ".." or "." would make the
// package path the install directory's parent or the install directory
// itself, which a later clean-up or removal deletes whole.
Status checkPackageDirName(const std::string& name, const std::string& archive) {
  bool plain = name.starts_with(kPackageDirPrefix) && name != "." && name != ".." &&
               name.find('/') == std::string::npos &&
               std::ranges::none_of(name, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (!plain) {
    return Fail(Errorf("refusing to install {}: its top-level directory \"{}\" is not a single directory name "
                       "beginning with \"{}\"",
                       archive, name, kPackageDirPrefix));
  }
  return Ok();
}

// Whether `dir` is `path` or one of its ancestors (both clean and absolute).
bool holds(const std::string& dir, const std::string& path) {
  if (dir == path || dir == "/") return true;
  return path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/';
}

}  // namespace

Result<std::string> ParseTarListing(std::string_view output, const std::string& archive) {
  constexpr std::size_t kMaxLine = 64 * 1024;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (line.size() > kMaxLine) break;
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.empty()) continue;
    if (line.ends_with('/') && std::ranges::count(line, '/') == 1) return std::string(line.substr(0, line.size() - 1));
  }
  return Fail(Errorf("not identify top-level directory in {}", archive));
}

const PackageVersion& BestPackage(const std::vector<PackageVersion>& packages) {
  if (packages.empty()) util::Fatal("bestPackage is undefined if no packages are installed");
  const PackageVersion* best = &packages.front();
  for (const auto& p : packages) {
    if (p.Version >= best->Version) best = &p;
  }
  return *best;
}

TarHost::TarHost(std::shared_ptr<connection::Connection> conn, std::string installDir, std::string installState,
                 std::string dravinctlPath, std::string dravinctlConfigPath)
    : Connection(std::move(conn)),
      InstallDir(std::move(installDir)),
      InstallState(std::move(installState)),
      DravinctlPath(std::move(dravinctlPath)),
      DravinctlConfigPath(std::move(dravinctlConfigPath)),
      fs_(Connection->Fs()),
      dbFs_(Connection->Fs()),
      db_(dbFs_, InstallState) {}

Result<std::string> TarHost::tarRootDir(const Context& ctx, const std::string& archive) {
  auto c = RunCaptured(ctx, Connection->Commander(), "tar", {"-tf", archive});
  if (!c.result.ok()) return Fail(c.result.error());
  return ParseTarListing(c.stdout_text, archive);
}

Status TarHost::Install(const Context& ctx, const std::string& path) {
  auto root = tarRootDir(ctx, path);
  if (!root) return Fail(root.error());
  if (auto st = checkPackageDirName(*root, path); !st) return st;
  // Until the install ends only it changes the database, on this host.
  auto held = db_.Hold(ctx);
  if (!held) return Fail(held.error());
  const std::string pkgPath = util::JoinPath(InstallDir, *root);

  auto existing = db_.GetPackage(ctx, pkgPath);
  if (!existing) return Fail(Wrapf(existing.error(), "could not get package status for {}", pkgPath));
  if (existing->has_value()) {
    const std::string& status = (*existing)->Status;
    if (status.empty()) return db_.SetCurrent(ctx, pkgPath);
    if (status == tar::kStatusDeleting || status == tar::kStatusInstalling) {
      if (auto st = fs_->RemoveAll(ctx, pkgPath); !st) return st;
    }
  }
  if (auto st = db_.SetPackageStatus(ctx, pkgPath, std::string(tar::kStatusInstalling)); !st) return st;
  auto untar = RunCaptured(ctx, Connection->Commander(), "tar", {"-C", InstallDir, "-zxf", path});
  if (!untar.result.ok()) return Fail(untar.result.error());
  // Ready and current in one write of the database: each write is several
  // round trips on a remote host.
  if (auto st = db_.SetReadyCurrent(ctx, pkgPath); !st) return st;
  return postInstall(ctx);
}

Status TarHost::postInstall(const Context& ctx) {
  auto exists = fs_->Exists(ctx, DravinctlConfigPath);
  if (!exists) return Fail(exists.error());
  Result<std::string> bytes = std::string(kDefaultDravinctlConfig);
  if (!*exists) {
    // Just written: the bytes are known without reading them back.
    if (auto st = fs_->WriteFile(ctx, DravinctlConfigPath, kDefaultDravinctlConfig, 0644); !st) return st;
  } else {
    bytes = fs_->ReadFile(ctx, DravinctlConfigPath);
  }
  if (!bytes) return Fail(bytes.error());
  auto cfg = dravinctl::config::LoadConfigFileFromBytes(*bytes, DravinctlConfigPath);
  if (!cfg) return Fail(cfg.error());
  if (auto st = fs_->MkdirAll(ctx, util::CleanPath(cfg->DefaultInstallDir), 0755); !st) return st;
  if (auto st = fs_->Touch(ctx, cfg->NodeMetadataFile, 0644); !st) return st;
  return fs_->Touch(ctx, cfg->NodeMetadataFile + ".lock", 0644);
}

Result<std::vector<PackageVersion>> TarHost::installedVersions(const Context& ctx) {
  auto entries = db_.Read(ctx);
  if (!entries) return Fail(entries.error());
  std::vector<PackageVersion> out;
  for (const auto& p : *entries) {
    if (!p.Status.empty()) continue;
    auto client = dravinctl::client::Client::New(
        *Connection, {util::JoinPath(p.Path, "dravinctl"), DravinctlConfigPath}, nullptr);
    auto version = client.Version(ctx);
    if (!version) return Fail(version.error());
    auto parsed = cluster::SemanticVersion::Parse(version->Version);
    if (!parsed) return Fail(Wrapf(parsed.error(), "could not parse version {}", version->Version));
    out.push_back(PackageVersion{p, std::move(*parsed)});
  }
  return out;
}

Result<VersionMap> TarHost::InstalledVersions(const Context& ctx, const std::string&) {
  auto versions = installedVersions(ctx);
  if (!versions) return Fail(versions.error());
  VersionMap out;
  for (const auto& v : *versions) out[v.Package.Path] = v.Version.String();
  return out;
}

Status TarHost::Uninstall(const Context& ctx, const std::string& path) {
  // Whatever the database says, a removal never reaches the install
  // directory itself or anything above it.
  const std::string target = util::ResolvePath(util::DirName(InstallState), path);
  const std::string dir = util::CleanPath(InstallDir);
  if (holds(target, dir)) {
    return Fail(Errorf("refusing to uninstall {}: it is or holds the tar install directory {}", target, InstallDir));
  }
  // Nor anything beside it, which a hand-edited or damaged database may name.
  if (!holds(dir, target)) {
    return Fail(Errorf("refusing to remove {}: it is not inside the tar install directory {}", target, InstallDir));
  }
  // Until the removal ends only it changes the database, on this host.
  auto held = db_.Hold(ctx);
  if (!held) return Fail(held.error());
  auto versions = installedVersions(ctx);
  if (!versions) return Fail(versions.error());
  auto existing = db_.GetPackage(ctx, path);
  if (!existing) return Fail(Wrapf(existing.error(), "could not get package status for {}", path));
  if (!existing->has_value()) return Ok();
  const tar::Package& pkg = **existing;
  if (pkg.Current) {
    std::vector<PackageVersion> others;
    for (const auto& v : *versions) {
      if (v.Package.Path != pkg.Path) others.push_back(v);
    }
    if (!others.empty()) {
      if (auto st = db_.SetCurrent(ctx, BestPackage(others).Package.Path); !st) return st;
    }
  }
  if (auto st = db_.SetPackageStatus(ctx, pkg.Path, std::string(tar::kStatusDeleting)); !st) return st;
  if (auto st = fs_->RemoveAll(ctx, pkg.Path); !st) return st;
  return db_.Remove(ctx, pkg.Path);
}

Result<std::string> TarHost::Owner(const Context& ctx, const std::string& path) {
  auto entries = db_.Read(ctx);
  if (!entries) return Fail(entries.error());
  for (const auto& p : *entries) {
    if (!util::RelativePath(p.Path, path).starts_with('/')) return p.Path;
  }
  return Fail(Errorf("no tar packages own this path: {}", path).WithDetail(NotThere{}));
}

Result<std::optional<std::string>> TarHost::activeServerPackage(const Context& ctx) {
  // No package marked current, a dravinctl path that does not resolve, or
  // a file no package holds: no package is active. A database that could
  // not be read, or a host that did not answer, is no such finding.
  auto entries = db_.Read(ctx);
  if (!entries) return Fail(Wrap(entries.error(), "could not determine active dravinctl"));
  std::string path = DravinctlPath;
  if (path.empty()) {
    auto current = std::ranges::find_if(*entries, [](const tar::Package& p) { return p.Current; });
    if (current == entries->end()) return std::nullopt;
    path = util::JoinPath(current->Path, "dravinctl");
  }
  auto real = Readlink(ctx, Connection->Commander(), path);
  if (!real) {
    if (IsNotThere(real.error())) return std::nullopt;
    return Fail(real.error());
  }
  auto owner = Owner(ctx, *real);
  if (!owner) {
    if (IsNotThere(owner.error())) return std::nullopt;
    return Fail(owner.error());
  }
  return std::optional<std::string>(std::move(*owner));
}

Result<std::vector<PackageInfo>> TarHost::InstalledPackages(const Context& ctx) {
  // The listing and the active package come from one reading.
  auto held = db_.HoldReads();
  auto versions = installedVersions(ctx);
  if (!versions) return Fail(versions.error());
  auto active = activeServerPackage(ctx);
  if (!active) return Fail(Wrap(active.error(), "could not determine the active package"));
  std::vector<PackageInfo> out;
  for (const auto& v : *versions) {
    out.push_back(PackageInfo{v.Package.Path, v.Version.String(), *active == v.Package.Path});
  }
  return out;
}

std::unique_ptr<Manager> NewTarHost(const Host& host, std::shared_ptr<connection::Connection> conn) {
  std::string config = host.DravinctlConfigPath();
  if (config.empty()) config = util::JoinPath(host.TarInstallDir(), "dravinctl.hcl");
  return std::make_unique<TarHost>(std::move(conn), host.TarInstallDir(), host.TarInstallState(),
                                   host.DravinctlPath(), std::move(config));
}

}  // namespace rigkit::system::pkg
