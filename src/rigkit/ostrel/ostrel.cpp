/*
 * Reads a release's JSON index from the release service and finds in it the package for one
 * package manager. ResolveServerVersion stops there and returns the version and commit, while
 * DownloadServer goes on to stream the package into a temporary file. The digest is computed over
 * the same bytes that are written, so the verdict comes only after the whole body is on disk, and
 * DownloadServer removes the file on a mismatch. HTTP access comes in through the caller's
 * URLDownloader, and the base URL is read anew from CurrentSettings for each operation.
 */
#include "rigkit/ostrel/ostrel.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "io/api.h"
#include "rigkit/config/release_service.h"
#include "util/file_system.h"
#include "util/libcrypto.h"

namespace rigkit::ostrel {

namespace {

constexpr const char* kDefaultOfflineGuideURL = "https://docs.dravin.example/install/offline";
constexpr const char* kDefaultDocsSiteURL = "https://docs.dravin.example";

// The channel comes before the product in the path: channel "production", product "dravinserver"
// and tag "latest" give "production/index/dravinserver/latest.json" under the base URL.
std::string indexURL(const Settings& s, std::string_view product, const std::string& channel, const std::string& tag) {
  return fmt::format("{}/{}/index/{}/{}.json", s.BaseURL, channel, product, tag);
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char above 0x7F may be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A missing or null key leaves `out` as it was and counts as success; only a value of another type
// is an error.
Status stringField(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Errorf("json: cannot read {} as a string", key));
  out = it->get<std::string>();
  return Ok();
}

// The index record of the format, or the errors of the two callers.
struct MetaResult {
  IndexEntry entry;
  IndexPackage package;
};

// Turns each pair of digits into one byte, upper or lower case: "a0F" fails for its odd length,
// and "1f" gives 1 * 16 + 15 = 31. An empty text gives an empty vector, not an error.
Result<std::vector<unsigned char>> decodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(Error("encoding/hex: odd length hex string"));
  std::vector<unsigned char> out;
  out.reserve(text.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad character of the pair, so the high digit wins when both are wrong.
      char bad = hi < 0 ? text[i] : text[i + 1];
      return Fail(Errorf("encoding/hex: invalid byte: U+{:04X} {:?}", static_cast<unsigned char>(bad),
                         std::string(1, bad)));
    }
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

// Streams the body into `out` through a SHA-256 digest.
Result<std::vector<unsigned char>> copyWithDigest(util::ReadCloser& body, util::File& out) {
  auto crypto = util::Crypto();
  if (!crypto) return Fail(crypto.error());
  const util::LibCrypto& c = **crypto;
  // The context is freed on every return path by the library's own function, taken from the loaded
  // table.
  std::unique_ptr<EVP_MD_CTX, decltype(c.EVP_MD_CTX_free)> md(c.EVP_MD_CTX_new(), c.EVP_MD_CTX_free);
  if (!md || c.EVP_DigestInit_ex(md.get(), c.EVP_sha256(), nullptr) != 1) {
    return Fail(Error("could not start a SHA-256 digest"));
  }
  std::vector<char> buf(1u << 16);
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return Fail(n.error());
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    // Digest and file get the same *n bytes of the buffer; the rest of it may hold data from an
    // earlier, longer read.
    if (c.EVP_DigestUpdate(md.get(), buf.data(), *n) != 1) return Fail(Error("SHA-256 digest failed"));
    if (auto st = out.Write(std::string_view(buf.data(), *n)); !st) return Fail(st.error());
  }
  std::vector<unsigned char> digest(32);
  unsigned int len = 0;
  if (c.EVP_DigestFinal_ex(md.get(), digest.data(), &len) != 1) return Fail(Error("SHA-256 digest failed"));
  // The buffer has the 32 bytes of a SHA-256 digest; cutting it to the reported length lets the
  // caller compare whole vectors.
  digest.resize(len);
  return digest;
}

// Closes the body on every way out of the scope. It holds a plain pointer, so it must be declared
// after the owner of the body, to be destroyed before it.
struct BodyCloser {
  util::ReadCloser* body;
  ~BodyCloser() { (void)body->Close(); }
};

}  // namespace

// Accepts any text; whether such a release exists shows only when its index is fetched.
Status ReleaseSpec::Set(std::string_view text) {
  std::tie(Channel, Tag) = ParseChannelTag(text);
  isSet_ = true;
  return Ok();
}

std::string ReleaseSpec::String() const {
  if (!isSet_) return "production:latest";
  return fmt::format("{}:{}", Channel.empty() ? "production" : Channel, Tag);
}

// Only the first colon splits: "latest" gives {"production", "latest"}, and "edge:1:2" gives
// {"edge", "1:2"}.
std::pair<std::string, std::string> ParseChannelTag(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return {"production", std::string(text)};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

Result<IndexEntry> ParseIndexEntry(std::string_view json) {
  // With exceptions turned off, the parser reports bad input as a discarded value, which has to be
  // tested before any other use.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return Fail(Error("invalid JSON document"));
  if (!doc.is_object()) return Fail(Error("json: the index is not an object"));
  IndexEntry e;
  for (auto [key, out] : {std::pair{"releaseID", &e.ReleaseID}, {"version", &e.Version}, {"commit", &e.Commit}}) {
    if (auto st = stringField(doc, key, *out); !st) return Fail(st.error());
  }
  auto pkgs = doc.find("packages");
  // An index without packages still decodes; fetchIndex then fails on the package lookup.
  if (pkgs == doc.end() || pkgs->is_null()) return e;
  if (!pkgs->is_object()) return Fail(Error("json: packages is not an object"));
  for (const auto& [name, value] : pkgs->items()) {
    if (!value.is_object()) return Fail(Errorf("json: package {} is not an object", name));
    IndexPackage p;
    for (const auto& [key, field] : value.items()) {
      // Keys that differ only in case land in the same field. The object iterates in byte order of
      // its keys, so with both "Path" and "path" present the latter is read last and wins.
      std::string* out = equalsFold(key, "Path") ? &p.Path : equalsFold(key, "Sha256Sum") ? &p.Sha256Sum : nullptr;
      // Null is skipped before the type check, so it counts as missing instead of as a wrong type.
      if (out == nullptr || field.is_null()) continue;
      if (!field.is_string()) return Fail(Errorf("json: cannot read {} of package {} as a string", key, name));
      *out = field.get<std::string>();
    }
    e.Packages[name] = std::move(p);
  }
  return e;
}

Settings CurrentSettings() {
  return Settings{config::ReleaseServiceURL(), kDefaultOfflineGuideURL, kDefaultDocsSiteURL};
}

namespace {

// Fetches and decodes the index of the release, finding the format's
// package; `networkMessage` and `parseMessage` word the two failures.
Result<MetaResult> fetchIndex(const Context& ctx, const util::URLDownloader& download, const std::string& url,
                              const std::string& networkMessage, const char* parseMessage,
                              const std::string& release, const system::pkg::TypePtr& type) {
  auto body = download(ctx, url);
  if (!body) return Fail(Wrap(body.error(), networkMessage));
  BodyCloser closer{body->get()};
  // The whole index is read into memory; a failure halfway gets the same network message as a
  // failure to connect.
  auto text = util::ReadAll(**body);
  if (!text) return Fail(Wrap(text.error(), networkMessage));
  auto entry = ParseIndexEntry(*text);
  if (!entry) return Fail(Wrap(entry.error(), parseMessage));
  // The lookup uses the Ostrel package name of the type, while the error below shows its display
  // string.
  auto it = entry->Packages.find(type->GetOstrelPackageName());
  if (it == entry->Packages.end()) {
    return Fail(Errorf("version {} has no release for package manager {}", release, type->String()));
  }
  // A copy, so that the entry keeps its own, and made before the move because `it` points into the
  // entry's map.
  IndexPackage pkg = it->second;
  return MetaResult{std::move(*entry), std::move(pkg)};
}

Result<IndexPackage> getOstrelPkgMeta(const Context& ctx, io::API& io, std::string_view product,
                                      const std::string& release, const system::pkg::TypePtr& type,
                                      const util::URLDownloader& download) {
  Settings s = CurrentSettings();
  auto [channel, tag] = ParseChannelTag(release);
  std::string url = indexURL(s, product, channel, tag);
  io.Debugf("Fetching package meta from {}", url);
  std::string network = fmt::format(
      "A network error occurred while retrieving package metadata for {} ({}).  Please check that this machine can "
      "connect to {}.  If this machine does not have network access, refer to our offline install guide: {}",
      product, release, s.BaseURL, s.OfflineGuideURL);
  auto meta = fetchIndex(ctx, download, url, network, "failed to parse json", release, type);
  if (!meta) return Fail(meta.error());
  return meta->package;
}

// Writes to dest before the checksum is known, so on failure dest may hold partial or wrong data
// and the caller has to discard it.
Status getOstrelProduct(const Context& ctx, io::API& io, const std::string& path, const std::string& checksum,
                        const util::URLDownloader& download, util::File& dest) {
  // Decoded before the request, so a malformed checksum fails without a download. An empty one
  // decodes to no bytes, which never equal a 32-byte digest, and so fails after the download.
  auto want = decodeHex(checksum);
  if (!want) return Fail(want.error());
  Settings s = CurrentSettings();
  std::string url = fmt::format("{}/{}", s.BaseURL, path);
  io.Debugf("Downloading {}", url);
  auto body = download(ctx, url);
  if (!body) {
    return Fail(Wrapf(body.error(),
                      "A network error occurred while downloading {}.  Please check that this machine can connect to "
                      "{}.  If this machine does not have network access, refer to our offline install guide: {}",
                      url, s.BaseURL, s.OfflineGuideURL));
  }
  BodyCloser closer{body->get()};
  auto got = copyWithDigest(**body, dest);
  if (!got) return Fail(got.error());
  if (*got != *want) return Fail(Errorf("failed checksum validation: expected {}", checksum));
  return Ok();
}

}  // namespace

// Fetches the index only, but still requires a package for the given type, so a release that lacks
// one fails here and not at download time.
Result<PackageSpec> ResolveServerVersion(const Context& ctx, const util::URLDownloader& download,
                                         const std::string& release, const system::pkg::TypePtr& type) {
  Settings s = CurrentSettings();
  auto [channel, tag] = ParseChannelTag(release);
  std::string network = fmt::format(
      "A network error occurred while retrieving package metadata for dravin-server ({}).  Please check that this "
      "machine can connect to {}.  If this machine does not have network access, refer to our offline install "
      "guide: {}",
      release, s.BaseURL, s.OfflineGuideURL);
  auto meta = fetchIndex(ctx, download, indexURL(s, kServerProduct, channel, tag), network, "failed to parse JSON",
                         release, type);
  if (!meta) return Fail(meta.error());
  return PackageSpec{type->GetOstrelPackageName(), meta->entry.Version, meta->entry.Commit, channel};
}

Result<DownloadedFile> DownloadServer(const Context& ctx, io::API& io, util::FileSystem& fs, const std::string& release,
                                      const system::pkg::TypePtr& type, const util::URLDownloader& download) {
  auto meta = getOstrelPkgMeta(ctx, io, kServerProduct, release, type, download);
  if (!meta) return Fail(meta.error());
  // Made exclusively under a fresh name with mode 0600, so that no other
  // user can read or replace the package before it is installed.
  auto file = fs.CreateTemp("", type->GetOstrelPackageName());
  if (!file) return Fail(file.error());
  std::string path = (*file)->Name();
  io.Debugf("Downloading from Ostrel into {}", path);
  // The result is held back instead of returned at once, because the file must be closed, and on
  // failure removed, first.
  auto st = getOstrelProduct(ctx, io, meta->Path, meta->Sha256Sum, download, **file);
  auto closed = (*file)->Close();
  // A failed close can mean that data was not written, so it fails the download too; an earlier
  // error takes precedence.
  if (st && !closed) st = closed;
  if (!st) {
    (void)fs.Remove(path);
    return Fail(st.error());
  }
  auto* ioPtr = &io;
  auto* fsPtr = &fs;
  // The function keeps plain pointers to io and fs, so both must outlive the DownloadedFile. A
  // failed removal is only logged.
  return DownloadedFile{path, [ioPtr, fsPtr, path] {
                          if (!fsPtr->Remove(path)) ioPtr->Debugf("failed to remove downloaded file: {}", path);
                        }};
}

}  // namespace rigkit::ostrel
