/*
 * Extracts the name and version of RPM and Debian packages, and the root directory name of a
 * gzip-compressed tar, by pulling bytes through a caller's ReadFunc. RPM files are decoded by
 * hand: ReadRpmHeader takes lead, signature, padding and main header in stream order, because a
 * ReadFunc can't go back. The other two formats go through ArchiveReader, which lends libarchive
 * the ReadFunc as its input callback. ReadDebControl runs two of these, one over the outer ar file
 * and one over the control member held in memory, then hands the control file's text to
 * ParseDebControlText.
 */
#include "rigkit/system/pkg/readers.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <algorithm>
#include <vector>

namespace rigkit::system::pkg {

namespace {

// Upper bounds of what the readers hold in memory. Real headers and control
// files are far smaller; a file claiming more is taken as corrupt.
constexpr std::size_t kMaxRpmHeaderBytes = 64u << 20;
// At 16 bytes an entry, this limits the index to 1 MiB.
constexpr std::size_t kMaxRpmIndexEntries = 1u << 16;
// Applies to the control member as stored in the ar file, before decompression; the next limit
// applies to the control file after it.
constexpr std::size_t kMaxControlArchiveBytes = 16u << 20;
constexpr std::size_t kMaxControlFileBytes = 4u << 20;

// Reads exactly buf.size() bytes; a short file is an error.
Status readFull(const ReadFunc& read, std::span<char> buf, std::string_view what) {
  std::size_t got = 0;
  // A ReadFunc may return fewer bytes than asked, so the loop goes on from what it has; 0 before
  // the buffer is full means the file is cut short. An empty buffer succeeds without a read, which
  // the RPM padding relies on.
  while (got < buf.size()) {
    auto n = read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Errorf("unexpected end of file in {}", what));
    got += *n;
  }
  return Ok();
}

// Goes through unsigned char because plain char may be signed: 0x80 would widen to 0xffffff80 and
// spoil the upper bytes. The bytes 00 00 03 e8 give 1000.
std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

// One header structure (signature or main header) of an RPM file.
struct RpmHeader {
  std::vector<char> index;  // 16 bytes per entry
  std::vector<char> data;
  std::size_t entries = 0;

  // The STRING value of `tag`, when the header has it.
  Result<std::string> String(std::uint32_t tag) const {
    // Three big-endian numbers are read from an entry: the tag at byte 0, the type at 4 and the
    // offset into `data` at 8. The first entry with the tag decides, so a wrong type there fails
    // instead of searching on.
    for (std::size_t i = 0; i < entries; ++i) {
      const char* e = index.data() + 16 * i;
      if (be32(e) != tag) continue;
      constexpr std::uint32_t kString = 6;
      if (be32(e + 4) != kString) return Fail(Errorf("rpm tag {} is not a string", tag));
      std::uint32_t off = be32(e + 8);
      // Keeps the subtraction below from wrapping: memchr then gets at least one byte and stays
      // inside `data`.
      if (off >= data.size()) return Fail(Errorf("rpm tag {} points outside the header", tag));
      const char* start = data.data() + off;
      const void* end = std::memchr(start, '\0', data.size() - off);
      if (end == nullptr) return Fail(Errorf("rpm tag {} is not terminated", tag));
      return std::string(start, static_cast<const char*>(end));
    }
    return Fail(Errorf("rpm header has no tag {}", tag));
  }
};

// Checks the magic in the 16-byte intro, takes the entry count from byte 8 and the data size from
// byte 12, then reads index and data in that order. The stream is left right after the data;
// skipping any padding is up to the caller.
Result<RpmHeader> readRpmHeaderStructure(const ReadFunc& read, std::string_view what) {
  std::array<char, 16> intro{};
  if (auto st = readFull(read, intro, what); !st) return Fail(st.error());
  static constexpr unsigned char kMagic[3] = {0x8e, 0xad, 0xe8};
  if (std::memcmp(intro.data(), kMagic, 3) != 0) return Fail(Errorf("bad {} magic", what));
  std::size_t entries = be32(intro.data() + 8), size = be32(intro.data() + 12);
  // Comes before the multiplication by 16 and before anything is allocated from these counts.
  if (entries > kMaxRpmIndexEntries || size > kMaxRpmHeaderBytes) {
    return Fail(Errorf("{} too large: {} entries, {} bytes", what, entries, size));
  }
  RpmHeader h;
  h.entries = entries;
  // Read in steps, so that a header that claims more than the file holds
  // fails at the file's end before much is allocated.
  auto readGrowing = [&](std::vector<char>& out, std::size_t n) -> Status {
    constexpr std::size_t kStep = 1u << 16;
    // A data size of 100000 is read as 65536 and then 34464 bytes.
    while (out.size() < n) {
      std::size_t old = out.size();
      out.resize(std::min(n, old + kStep));
      // The span is made anew in each round, since resize may move the buffer.
      if (auto st = readFull(read, std::span<char>(out).subspan(old), what); !st) return st;
    }
    return Ok();
  };
  if (auto st = readGrowing(h.index, 16 * entries); !st) return Fail(st.error());
  if (auto st = readGrowing(h.data, size); !st) return Fail(st.error());
  return h;
}

// libarchive over a ReadFunc.
class ArchiveReader {
 public:
  // Keeps a reference to `read`, which must outlive the reader. Formats and filters are registered
  // through get() before Open.
  explicit ArchiveReader(const ReadFunc& read) : read_(read), a_(archive_read_new()) {}
  ~ArchiveReader() { archive_read_free(a_); }
  // A copy would free the handle twice, and from Open on libarchive holds the address of this
  // object.
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  archive* get() { return a_; }

  Status Open() {
    if (a_ == nullptr) return Fail(Error("could not allocate an archive reader"));
    if (archive_read_open(a_, this, nullptr, &ArchiveReader::readCb, nullptr) != ARCHIVE_OK) return Fail(error());
    return Ok();
  }

  // The next entry, nullptr at the end.
  Result<archive_entry*> Next() {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a_, &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    // libarchive's codes get more negative with severity, so an entry that came with a mere
    // warning is still used.
    if (r < ARCHIVE_WARN) return Fail(error());
    // The entry belongs to the archive and is reused by the next call, so names taken from it must
    // be used or copied before that.
    return entry;
  }

  // The current entry's data, failing beyond `limit` bytes.
  Result<std::string> Data(std::size_t limit) {
    std::string out;
    std::array<char, 1u << 16> buf{};
    for (;;) {
      la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
      if (n < 0) return Fail(error());
      if (n == 0) return out;
      // Tested before appending, so `out` never grows past `limit`; a member of exactly `limit`
      // bytes passes.
      if (out.size() + static_cast<std::size_t>(n) > limit) return Fail(Error("archive member too large"));
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
  }

  Error error() const {
    const char* msg = archive_error_string(a_);
    // The ReadFunc's own Error comes back whole, where libarchive would carry only its text.
    if (failure_) return *failure_;
    return Error(msg != nullptr ? msg : "archive read error");
  }

 private:
  static la_ssize_t readCb(archive* a, void* self, const void** out) {
    auto* r = static_cast<ArchiveReader*>(self);
    // libarchive reads from this buffer after the callback has returned, so it is a member and not
    // a local. A count of 0 tells libarchive that the input has ended.
    auto n = r->read_(r->buf_);
    if (!n) {
      r->failure_ = n.error();
      archive_set_error(a, EIO, "%s", n.error().What().c_str());
      return -1;
    }
    *out = r->buf_.data();
    return static_cast<la_ssize_t>(*n);
  }

  const ReadFunc& read_;
  archive* a_;
  std::array<char, 1u << 16> buf_{};
  std::optional<Error> failure_;
};

// A string_view can't be built from a null pointer, so an entry without a name gets an empty one,
// which matches nothing the readers look for.
std::string_view entryName(archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Holds a view and not a copy, so the bytes must outlive the returned function. The position sits
// behind a shared_ptr, so copies of the function go on from one common position.
ReadFunc MemoryReader(std::string_view bytes) {
  auto pos = std::make_shared<std::size_t>(0);
  return [bytes, pos](std::span<char> buf) -> Result<std::size_t> {
    // The position never passes the end, so the subtraction can't wrap; at the end `n` is 0, which
    // is how a ReadFunc reports it.
    std::size_t n = std::min(buf.size(), bytes.size() - *pos);
    std::memcpy(buf.data(), bytes.data() + *pos, n);
    *pos += n;
    return n;
  };
}

Result<PackageNameVersion> ReadRpmHeader(const ReadFunc& read) {
  std::array<char, 96> lead{};
  if (auto st = readFull(read, lead, "rpm lead"); !st) return Fail(st.error());
  static constexpr unsigned char kLeadMagic[4] = {0xed, 0xab, 0xee, 0xdb};
  if (std::memcmp(lead.data(), kLeadMagic, 4) != 0) return Fail(Error("not an rpm file"));
  auto sig = readRpmHeaderStructure(read, "rpm signature");
  if (!sig) return Fail(sig.error());
  // The signature is padded to a multiple of 8 bytes.
  std::size_t sigBytes = 16 * sig->entries + sig->data.size();
  std::array<char, 8> pad{};
  // With 7 entries and 10 data bytes the sum is 122, 2 past a multiple of 8, so 6 bytes are
  // skipped; at 120 the outer % 8 turns 8 into 0. The 16-byte intro is itself a multiple of 8 and
  // can be left out of the sum. Padding left unread would be taken for the main header's magic.
  if (auto st = readFull(read, std::span<char>(pad).first((8 - sigBytes % 8) % 8), "rpm signature"); !st) {
    return Fail(st.error());
  }
  auto header = readRpmHeaderStructure(read, "rpm header");
  if (!header) return Fail(header.error());
  constexpr std::uint32_t kTagName = 1000, kTagVersion = 1001;
  auto name = header->String(kTagName);
  if (!name) return Fail(name.error());
  auto version = header->String(kTagVersion);
  if (!version) return Fail(version.error());
  return PackageNameVersion{std::move(*name), std::move(*version)};
}

Result<PackageNameVersion> ParseDebControlText(std::string_view text) {
  PackageNameVersion out;
  bool havePackage = false, haveVersion = false;
  // Only the first paragraph counts; continuation lines begin with a blank.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (trimSpace(line).empty()) {
      // Blank lines ahead of both fields are passed over; once either is seen, a blank line ends
      // the paragraph.
      if (havePackage || haveVersion) break;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t' || line.front() == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(Errorf("invalid control line: {}", line));
    std::string_view field = line.substr(0, colon), value = trimSpace(line.substr(colon + 1));
    // Compares field names without regard to case, so "package" counts as "Package".
    auto is = [&](std::string_view want) {
      return field.size() == want.size() && std::equal(field.begin(), field.end(), want.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
             });
    };
    if (is("Package")) {
      out.Name = std::string(value);
      havePackage = true;
    } else if (is("Version")) {
      out.Version = std::string(value);
      haveVersion = true;
    }
  }
  if (!havePackage || out.Name.empty()) return Fail(Error("control file has no Package field"));
  if (!haveVersion || out.Version.empty()) return Fail(Error("control file has no Version field"));
  return out;
}

// Cuts at the first colon and then at the last dash: "1:7.0-rc1-2" becomes "7.0-rc1-2" and then
// "7.0-rc1". A version with neither comes back unchanged.
std::string DebianUpstreamVersion(std::string_view version) {
  if (auto colon = version.find(':'); colon != std::string_view::npos) version.remove_prefix(colon + 1);
  if (auto dash = version.rfind('-'); dash != std::string_view::npos) version = version.substr(0, dash);
  return std::string(version);
}

Result<PackageNameVersion> ReadDebControl(const ReadFunc& read) {
  ArchiveReader ar(read);
  archive_read_support_format_ar(ar.get());
  if (auto st = ar.Open(); !st) return Fail(st.error());
  auto first = ar.Next();
  if (!first) return Fail(first.error());
  if (*first == nullptr || std::string_view(entryName(*first)) != "debian-binary") {
    return Fail(Error("not a Debian package: debian-binary is not the first member"));
  }
  for (;;) {
    auto entry = ar.Next();
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) return Fail(Error("Debian package has no control member"));
    std::string_view name = entryName(*entry);
    // Gives up here instead of reading through the payload in search of a later control member.
    if (name.starts_with("data.tar")) return Fail(Error("Debian package has no control member before its data"));
    if (name != "control.tar" && name != "control.tar.gz" && name != "control.tar.xz" && name != "control.tar.zst") {
      continue;
    }
    auto control = ar.Data(kMaxControlArchiveBytes);
    if (!control) return Fail(control.error());

    // `control`, `bytes` and `inner` are declared before `tar` because each refers to the one
    // before it and `tar` refers to `inner`; they must outlive it.
    std::string_view bytes = *control;
    ReadFunc inner = MemoryReader(bytes);
    ArchiveReader tar(inner);
    archive_read_support_filter_gzip(tar.get());
    archive_read_support_filter_xz(tar.get());
    archive_read_support_filter_zstd(tar.get());
    archive_read_support_format_tar(tar.get());
    if (auto st = tar.Open(); !st) return Fail(st.error());
    for (;;) {
      auto file = tar.Next();
      if (!file) return Fail(file.error());
      if (*file == nullptr) return Fail(Error("control archive has no control file"));
      std::string_view path = entryName(*file);
      // Both "control" and "./control" are accepted; the type test passes over a directory or link
      // of that name.
      if (path.starts_with("./")) path.remove_prefix(2);
      if (path != "control" || archive_entry_filetype(*file) != AE_IFREG) continue;
      auto text = tar.Data(kMaxControlFileBytes);
      if (!text) return Fail(text.error());
      return ParseDebControlText(*text);
    }
  }
}

Result<std::string> TarTopLevel(const ReadFunc& read) {
  ArchiveReader tar(read);
  archive_read_support_filter_gzip(tar.get());
  archive_read_support_format_tar(tar.get());
  if (auto st = tar.Open(); !st) return Fail(st.error());
  // libarchive reads an uncompressed stream whatever filters it is offered;
  // the hosts unpack with `tar -z`, so anything but gzip is no package.
  if (archive_filter_code(tar.get(), 0) != ARCHIVE_FILTER_GZIP) return Fail(Error("gzip: invalid header"));
  for (;;) {
    auto entry = tar.Next();
    if (!entry) return Fail(entry.error());
    if (*entry == nullptr) return Fail(Error("could not determine root directory of archive"));
    std::string_view name = entryName(*entry);
    bool dir = archive_entry_filetype(*entry) == AE_IFDIR;
    // The count includes a directory's trailing slash: "dravin-7.0/" has one and is taken,
    // "dravin-7.0/bin/" has two and is passed over.
    if (!dir || std::count(name.begin(), name.end(), '/') != 1) continue;
    while (name.ends_with('/')) name.remove_suffix(1);
    // Copied, because the view points into an entry that goes away with `tar`.
    return std::string(name);
  }
}

}  // namespace rigkit::system::pkg
