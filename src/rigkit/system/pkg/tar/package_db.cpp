#include "rigkit/system/pkg/tar/package_db.h"

#include <map>

#include "util/path.h"

namespace rigkit::system::pkg::tar {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

Result<std::vector<Package>> PackageDB::Read(const Context& ctx) const {
  auto exists = fs_->Exists(ctx, dbPath_);
  if (!exists) return Fail(exists.error());
  if (!*exists) return std::vector<Package>{};
  auto data = fs_->ReadFile(ctx, dbPath_);
  if (!data) return Fail(data.error());
  auto body = util::hcl::Parse(*data);
  if (!body) return Fail(body.error());
  PackageFileV1 file;
  if (auto st = util::hcl::Decode(*body, file); !st) return Fail(st.error());

  std::vector<std::string> current;
  for (const auto& p : file.Packages) {
    if (p.Current) current.push_back(p.Path);
  }
  if (current.size() > 1) return Fail(Errorf("multiple packages marked current: {}", join(current, ", ")));

  const std::string base = util::DirName(dbPath_);
  std::map<std::string, std::vector<std::string>> byResolved;
  std::vector<std::string> order;
  std::vector<Package> out;
  for (const auto& p : file.Packages) {
    std::string resolved = util::ResolvePath(base, p.Path);
    if (!byResolved.contains(resolved)) order.push_back(resolved);
    byResolved[resolved].push_back(p.Path);
    out.push_back(Package{resolved, p.Current, p.Status});
  }
  std::vector<std::string> clashes;
  for (const auto& r : order) {
    const auto& written = byResolved[r];
    if (written.size() > 1) clashes.push_back(fmt::format("multiple paths resolve to {}: {}", r, join(written, ", ")));
  }
  if (!clashes.empty()) return Fail(Errorf("duplicate entries in package list:\n{}", join(clashes, "\n")));
  return out;
}

Result<Package> PackageDB::Current(const Context& ctx) const {
  auto entries = Read(ctx);
  if (!entries) return Fail(entries.error());
  for (const auto& p : *entries) {
    if (p.Current) return p;
  }
  return Fail(Error("no package marked current"));
}

}  // namespace rigkit::system::pkg::tar
