/*
 * Reads report archives in one forward pass and either extracts files or picks facts out of the
 * index. walkArchive opens the archive and calls a step for each entry that isn't a directory, and
 * the public functions differ mainly in the step they pass. Steps that extract first send the name
 * through target, which keeps the result inside the output directory, and then stream the data
 * with extract. Steps that need the index load it into memory through readIndex, which limits its
 * size.
 */
#include "report/schema/unpack.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "report/schema/targz.h"
#include "util/commander/text.h"
#include "util/path.h"
#include "util/text.h"

namespace rigkit::report::schema {
namespace {

constexpr std::size_t kUnpackBuffer = 128 * 1024;

using Step = std::function<Status(TarGzReader& tar, const TarGzReader::Entry& e, const std::vector<std::string>& parts)>;

std::vector<std::string> components(const std::string& name) { return util::SplitText(util::CleanPath(name), '/'); }

// The first error from the archive or from step ends the walk. The file is declared before the
// reader, so it is destroyed after it, as the reader requires. A step may leave an entry's data
// unread, because Next skips the rest.
Status walkArchive(util::FileSystem& fs, const std::string& archivePath, const Step& step) {
  auto f = fs.OpenFile(archivePath, O_RDONLY, 0);
  if (!f) return Fail(f.error());
  auto tar = TarGzReader::Open(**f);
  if (!tar) return Fail(tar.error());
  for (;;) {
    auto e = (*tar)->Next();
    if (!e) return Fail(e.error());
    if (!*e) return Ok();
    if ((*e)->dir) continue;
    if (auto s = step(**tar, **e, components((*e)->name)); !s) return s;
  }
}

// The output directory joined with parts[from...], refused when it would
// lie outside the output directory.
Result<std::string> target(const std::string& outDir, const std::string& entry, const std::vector<std::string>& parts,
                           std::size_t from) {
  std::string rel;
  // With from = 1, {"rep", "h1", "a.json"} becomes "h1/a.json"; with from = 2 it becomes "a.json".
  for (std::size_t i = from; i < parts.size(); ++i) rel = util::JoinPath(rel, parts[i]);
  const std::string base = util::CleanPath(outDir);
  std::string t = util::JoinPath(base, rel);
  // A base of "." doesn't show up as a prefix of the joined path, so that case looks for climbing
  // or absolute paths instead. Otherwise the base is compared with a slash added, so that "out2/x"
  // doesn't pass for "out"; "/" already ends in one.
  bool ok = base == "." ? !(t == ".." || t.starts_with("../") || util::IsAbsPath(t))
                        : (t == base || t.starts_with(base == "/" ? base : base + "/"));
  if (!ok) {
    return Fail(Errorf("refusing archive entry {}: it leads outside {}", util::commander::QuoteText(entry), outDir));
  }
  return t;
}

Status extract(util::FileSystem& fs, TarGzReader& tar, const std::string& path) {
  // Directory entries are skipped by walkArchive, so the parents are created from the file's own
  // path.
  if (auto s = fs.MkdirAll(util::DirName(path), 0755); !s) return s;
  // Every entry becomes a regular file with mode 0644, whatever type or permissions the archive
  // gives; an existing file is overwritten.
  auto out = fs.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out) return Fail(out.error());
  std::vector<char> buf(kUnpackBuffer);
  for (;;) {
    auto n = tar.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto w = (*out)->Write(std::string_view(buf.data(), *n)); !w) return w;
  }
  // The result of Close is passed on, because a write error may only show up there.
  return (*out)->Close();
}

// The entry's data, at most its header's size.
Result<std::string> readWhole(TarGzReader& tar, const TarGzReader::Entry& e) {
  // A negative size would turn into a huge unsigned number and a failed allocation, hence the
  // lower bound of 0. There is no upper bound here, so callers must check the size first.
  std::string buf(static_cast<std::size_t>(std::max<std::int64_t>(e.size, 0)), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = tar.Read(std::span<char>(buf.data() + got, buf.size() - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  buf.resize(got);
  return buf;
}

// The whole "index.json" entry, read into a buffer of its header's size.
Result<std::string> readIndex(TarGzReader& tar, const TarGzReader::Entry& e) {
  // Tested before readWhole allocates, since the buffer is sized from the header alone. Exactly
  // 16777216 bytes pass; one more is refused.
  if (e.size > kMaxIndexBytes) {
    return Fail(Errorf("{} is {} bytes, more than the {} bytes an index may have", e.name, e.size, kMaxIndexBytes));
  }
  auto buf = readWhole(tar, e);
  if (!buf) return Fail(Wrapf(buf.error(), "could not read index.json from report"));
  // A short entry is parsed with its header's length, the rest zero bytes.
  buf->resize(static_cast<std::size_t>(e.size), '\0');
  return buf;
}

// Only the second level counts: "rep/index.json" matches under any top directory, while
// "rep/h1/index.json" is an ordinary file of host h1.
bool isIndex(const std::vector<std::string>& parts) { return parts.size() == 2 && parts[1] == "index.json"; }

}  // namespace

Status UnpackReport(util::FileSystem& fs, const std::string& archivePath, const std::string& outDir) {
  return UnpackReportWithin(fs, archivePath, fs, outDir, std::numeric_limits<std::int64_t>::max());
}

Status UnpackReportWithin(util::FileSystem& src, const std::string& archivePath, util::FileSystem& dst,
                          const std::string& outDir, std::int64_t limit) {
  std::int64_t total = 0;
  return walkArchive(src, archivePath, [&](TarGzReader& tar, const TarGzReader::Entry& e, const auto& parts) -> Status {
    auto t = target(outDir, e.name, parts, 1);
    if (!t) return Fail(t.error());
    const std::int64_t size = std::max<std::int64_t>(e.size, 0);
    // Compares with what is left instead of adding first, so the sum can't overflow. With a limit
    // of 100 and 70 used, an entry of 30 fits and one of 31 fails before any of it is extracted.
    if (size > limit - total) return Fail(ErrReportTooLarge);
    total += size;
    return extract(dst, tar, *t);
  });
}

Result<std::string> GetHostnameFromReport(util::FileSystem& fs, const std::string& archivePath) {
  std::string host;
  auto s = walkArchive(fs, archivePath, [&](TarGzReader& tar, const TarGzReader::Entry& e, const auto& parts) -> Status {
    if (!isIndex(parts)) return Ok();
    auto text = readIndex(tar, e);
    if (!text) return Fail(text.error());
    auto idx = ParseReportIndex(*text);
    if (!idx) return Fail(Wrap(idx.error(), "invalid index JSON"));
    if (idx->Hosts.size() != 1) return Fail(Error("wrong number of hosts in index"));
    // The walk goes on after this, so damage later in the archive still fails the call, and a
    // second index entry would replace the name.
    host = idx->Hosts.begin()->first;
    return Ok();
  });
  if (!s) return Fail(s.error());
  return host;
}

// Files are extracted as they are met, and ReportWriter puts the index last. An error about the
// index or a missing host can therefore arrive when files have already been written below outDir.
Result<ReportIndexHost> UnpackHostFromReport(util::FileSystem& fs, const std::string& archivePath,
                                             const std::string& host, const std::string& outDir) {
  ReportIndexHost found;
  auto s = walkArchive(fs, archivePath, [&](TarGzReader& tar, const TarGzReader::Entry& e, const auto& parts) -> Status {
    if (isIndex(parts)) {
      auto text = readIndex(tar, e);
      if (!text) return Fail(text.error());
      auto idx = ParseReportIndex(*text);
      if (!idx) return Fail(Wrap(idx.error(), "invalid index JSON"));
      auto it = idx->Hosts.find(host);
      if (it == idx->Hosts.end()) return Fail(Errorf("no host {} found in report index", host));
      found = it->second;
      return Ok();
    }
    // More than two components are required so that something remains once the report and host
    // directories are dropped: "rep/h1/os.json" lands in outDir as "os.json".
    if (parts.size() > 2 && parts[1] == host) {
      auto t = target(outDir, e.name, parts, 2);
      if (!t) return Fail(t.error());
      return extract(fs, tar, *t);
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  return found;
}

}  // namespace rigkit::report::schema
