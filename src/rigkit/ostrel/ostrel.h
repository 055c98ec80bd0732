// The client of the release service: release names (channel and tag), resolving a
// release to its server version, and downloading a release's package with
// its checksum checked while it streams.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "rigkit/system/pkg/pkg.h"
#include "util/context.h"
#include "util/downloader.h"
#include "util/error.h"
#include "util/pflag.h"

namespace rigkit::io {
class API;
}
namespace rigkit::util {
class FileSystem;
}

namespace rigkit::ostrel {

// A release as the operator names it: "[channel:]tag".
class ReleaseSpec final : public util::PflagValue {
 public:
  [[nodiscard]] Status Set(std::string_view text) override;
  // "channel:tag"; "production:latest" when never set.
  std::string String() const override;
  std::string Type() const override { return "VERSION"; }
  bool IsSet() const { return isSet_; }

  std::string Channel;
  std::string Tag;

 private:
  bool isSet_ = false;
};

// The text split at its first ":"; without one, the channel "production".
std::pair<std::string, std::string> ParseChannelTag(std::string_view text);

struct IndexPackage {
  std::string Path;
  std::string Sha256Sum;
};

// The index document of one release.
struct IndexEntry {
  std::string ReleaseID;
  std::string Version;
  std::string Commit;
  std::map<std::string, IndexPackage> Packages;
};

// Decodes an index document: unknown keys are ignored, missing ones left
// empty; a package's keys match without regard to letter case.
[[nodiscard]] Result<IndexEntry> ParseIndexEntry(std::string_view json);

// A resolved release.
struct PackageSpec {
  std::string Name;
  std::string Version;
  std::string CommitHash;
  std::string Channel;
};

// Where the service is; the base URL is config::ReleaseServiceURL().
struct Settings {
  std::string BaseURL;
  std::string OfflineGuideURL;
  // The documentation site; its pages on installing are under it.
  std::string DocsSiteURL;
};
Settings CurrentSettings();

inline constexpr std::string_view kServerProduct = "dravinserver";

[[nodiscard]] Result<PackageSpec> ResolveServerVersion(const Context& ctx, const util::URLDownloader& download,
                                                       const std::string& release,
                                                       const system::pkg::TypePtr& type);

// A downloaded package: its path and the function that removes it.
struct DownloadedFile {
  std::string Path;
  std::function<void()> Cleanup;
};

// Downloads the release's package of the format into a new temporary file
// (mode 0600); the file is kept only when its SHA-256 matched the index.
[[nodiscard]] Result<DownloadedFile> DownloadServer(const Context& ctx, io::API& io, util::FileSystem& fs,
                                                    const std::string& release, const system::pkg::TypePtr& type,
                                                    const util::URLDownloader& download);

}  // namespace rigkit::ostrel
