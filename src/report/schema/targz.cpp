/*
 * Adapts libarchive's callback interface to util::File, for writing and for reading
 * gzip-compressed tar. Each class keeps its state in an Impl on the heap, whose address libarchive
 * holds as callback data, so it must not move while the handle is open. The writer counts the
 * bytes the current entry still owes and refuses a new header or a close until they are delivered.
 * Its abandoned flag is never cleared, and once set it stops both the methods and the output
 * callback. The reader checks the gzip signature itself, then leaves decoding to libarchive.
 */
#include "report/schema/targz.h"

#include <archive.h>
#include <archive_entry.h>

#include <vector>

namespace rigkit::report::schema {
namespace {

// archive_free accepts read and write handles alike, so both Impl types share this deleter. On a
// write handle that is still open it also closes the archive, which can call Impl::write once
// more.
struct ArchiveFree {
  void operator()(archive* a) const { archive_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

// The text belongs to the handle and may be null, so it is copied into the Error while the handle
// still exists.
Error archiveError(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Errorf("{}: {}", what, text != nullptr ? text : "unknown archive error");
}

}  // namespace

struct TarGzWriter::Impl {
  util::File* out = nullptr;
  ArchivePtr a;
  std::int64_t remaining = 0;
  bool abandoned = false;
  bool closed = false;
  std::optional<Error> outError;

  // Called by libarchive whenever it has compressed bytes to put out. A negative result makes the
  // libarchive call that led here fail, and the message set on the handle is what archiveError
  // later picks up.
  static la_ssize_t write(archive* a, void* data, const void* buf, size_t n) {
    auto* self = static_cast<Impl*>(data);
    if (self->abandoned) {
      archive_set_error(a, EIO, "archive abandoned");
      return -1;
    }
    if (auto s = self->out->Write(std::string_view(static_cast<const char*>(buf), n)); !s) {
      self->outError = s.error();
      // The message goes in as an argument to "%s", so a percent sign in it is not taken for a
      // format directive.
      archive_set_error(a, EIO, "%s", s.error().What().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
};

TarGzWriter::TarGzWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// This body runs before impl_ is destroyed, so the flag is already set when freeing the handle
// makes libarchive flush its buffers into Impl::write.
TarGzWriter::~TarGzWriter() {
  // An archive dropped without Close is incomplete either way; nothing of
  // it is flushed any more.
  if (impl_ && !impl_->closed) impl_->abandoned = true;
}

Result<std::unique_ptr<TarGzWriter>> TarGzWriter::Create(util::File& out) {
  auto impl = std::make_unique<Impl>();
  impl->out = &out;
  impl->a.reset(archive_write_new());
  if (!impl->a) return Fail(Error("archive_write_new failed"));
  archive* a = impl->a.get();
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK) return Fail(archiveError(a, "tar format"));
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK) return Fail(archiveError(a, "gzip filter"));
  // The compressed stream ends with its trailer: padding it to a whole tar
  // block would leave zeros after the gzip data, which gzip reports.
  archive_write_set_bytes_in_last_block(a, 1);
  // The open and close callbacks are null because the file is already open and stays the caller's
  // to close.
  if (archive_write_open(a, impl.get(), nullptr, &Impl::write, nullptr) != ARCHIVE_OK) {
    return Fail(archiveError(a, "open archive"));
  }
  return std::unique_ptr<TarGzWriter>(new TarGzWriter(std::move(impl)));
}

Status TarGzWriter::WriteHeader(const Header& header) {
  if (impl_->abandoned) return Fail(Error("archive abandoned after an earlier failure"));
  // Without this check libarchive would fill the unfinished entry with zeros when the next header
  // arrives. After a header of 10 bytes and 4 bytes of data, 6 remain and the call fails; the
  // archive is not abandoned by this, so the 6 bytes can still be written.
  if (impl_->remaining != 0) return Fail(Errorf("archive/tar: missed writing {} bytes", impl_->remaining));
  EntryPtr e(archive_entry_new());
  archive_entry_set_pathname(e.get(), header.name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
  archive_entry_set_perm(e.get(), header.perm & 07777);
  archive_entry_set_size(e.get(), header.size);
  // floor rounds towards the past, also for times before 1970: -0.5 s becomes -1, where a plain
  // cast would give 0. The fraction of a second is not stored.
  auto secs = std::chrono::floor<std::chrono::seconds>(header.mtime.time_since_epoch()).count();
  archive_entry_set_mtime(e.get(), static_cast<time_t>(secs), 0);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  // A warning counts as a failure here, unlike in TarGzReader::Next, because the header may not
  // have been stored as asked.
  if (archive_write_header(impl_->a.get(), e.get()) != ARCHIVE_OK) {
    impl_->abandoned = true;
    return Fail(archiveError(impl_->a.get(), fmt::format("write header of {}", header.name)));
  }
  impl_->remaining = header.size;
  return Ok();
}

Status TarGzWriter::WriteData(std::string_view data) {
  if (impl_->abandoned) return Fail(Error("archive abandoned after an earlier failure"));
  // Checked before any byte is passed on, so data that is too long is refused whole and the entry
  // can still be completed.
  if (static_cast<std::int64_t>(data.size()) > impl_->remaining) return Fail(Error("archive/tar: write too long"));
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(impl_->a.get(), data.data(), data.size());
    // Zero is treated as a failure too; without progress the loop would never end.
    if (n <= 0) {
      impl_->abandoned = true;
      return Fail(archiveError(impl_->a.get(), "write archive data"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    impl_->remaining -= n;
  }
  return Ok();
}

Status TarGzWriter::Close() {
  if (impl_->closed) return Ok();
  if (impl_->abandoned) return Fail(Error("archive abandoned after an earlier failure"));
  // Closing would pad the short entry with zeros and make it look complete, so the archive is
  // abandoned instead.
  if (impl_->remaining != 0) {
    impl_->abandoned = true;
    return Fail(Errorf("archive/tar: missed writing {} bytes", impl_->remaining));
  }
  impl_->closed = true;
  if (archive_write_close(impl_->a.get()) != ARCHIVE_OK) return Fail(archiveError(impl_->a.get(), "close archive"));
  return Ok();
}

void TarGzWriter::Abandon() { impl_->abandoned = true; }

// The buffer lives in Impl because libarchive keeps using the pointer it is given after the
// callback returns, until it asks for the next block.
struct TarGzReader::Impl {
  util::File* in = nullptr;
  ArchivePtr a;
  std::vector<char> buf = std::vector<char>(64 * 1024);
  std::optional<Error> inError;

  static la_ssize_t read(archive* a, void* data, const void** out) {
    auto* self = static_cast<Impl*>(data);
    auto n = self->in->Read(std::span<char>(self->buf.data(), self->buf.size()));
    if (!n) {
      self->inError = n.error();
      archive_set_error(a, EIO, "%s", n.error().What().c_str());
      return -1;
    }
    *out = self->buf.data();
    // Zero bytes from the file pass through as 0, which libarchive takes as the end of the input.
    return static_cast<la_ssize_t>(*n);
  }
};

TarGzReader::TarGzReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarGzReader::~TarGzReader() = default;

Result<std::unique_ptr<TarGzReader>> TarGzReader::Open(util::File& in) {
  // The gzip header is checked here, so that data of another kind fails
  // as such instead of as an unknown archive format.
  unsigned char magic[2] = {0, 0};
  std::size_t got = 0;
  // A read may deliver a single byte, so the loop goes on until both are there or the input ends.
  while (got < 2) {
    auto n = in.Read(std::span<char>(reinterpret_cast<char*>(magic) + got, 2 - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got == 0) return Fail(Error("EOF"));
  if (got < 2) return Fail(Error("unexpected EOF"));
  if (magic[0] != 0x1f || magic[1] != 0x8b) return Fail(Error("gzip: invalid header"));
  // Rewinds because libarchive has to see the two signature bytes as well.
  if (auto s = in.Seek(0, SEEK_SET); !s) return Fail(s.error());

  auto impl = std::make_unique<Impl>();
  impl->in = &in;
  impl->a.reset(archive_read_new());
  if (!impl->a) return Fail(Error("archive_read_new failed"));
  archive* a = impl->a.get();
  // The data begins as gzip does (checked above), and gzip is the only
  // filter offered, so a damaged stream fails as gzip data. Offering it by
  // name rather than by code keeps every other filter's library out of the
  // statically linked report program.
  if (archive_read_support_filter_gzip(a) != ARCHIVE_OK) return Fail(archiveError(a, "gzip filter"));
  if (archive_read_support_format_tar(a) != ARCHIVE_OK) return Fail(archiveError(a, "tar format"));
  if (archive_read_open(a, impl.get(), nullptr, &Impl::read, nullptr) != ARCHIVE_OK) {
    return Fail(archiveError(a, "open archive"));
  }
  // The gzip filter judges the header for itself. If it declines despite the two matching bytes,
  // the stream stays unfiltered and is rejected here.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return Fail(Error("gzip: invalid header"));
  return std::unique_ptr<TarGzReader>(new TarGzReader(std::move(impl)));
}

// Moving to the next header skips whatever is left of the current entry, so callers may ignore
// contents they don't need. A warning is accepted, since libarchive still delivers a usable entry
// with it.
Result<std::optional<TarGzReader::Entry>> TarGzReader::Next() {
  archive_entry* e = nullptr;
  int r = archive_read_next_header(impl_->a.get(), &e);
  if (r == ARCHIVE_EOF) return std::optional<Entry>();
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(archiveError(impl_->a.get(), "read archive"));
  Entry out;
  const char* name = archive_entry_pathname(e);
  out.name = name != nullptr ? name : "";
  out.dir = archive_entry_filetype(e) == AE_IFDIR;
  out.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  if (out.size < 0) out.size = 0;
  out.perm = archive_entry_perm(e);
  return std::optional<Entry>(std::move(out));
}

// An empty buf also gives 0, which a caller can't tell from the end of the entry.
Result<std::size_t> TarGzReader::Read(std::span<char> buf) {
  la_ssize_t n = archive_read_data(impl_->a.get(), buf.data(), buf.size());
  if (n < 0) return Fail(archiveError(impl_->a.get(), "read archive"));
  return static_cast<std::size_t>(n);
}

}  // namespace rigkit::report::schema
