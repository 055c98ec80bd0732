// gzip-compressed POSIX tar streams over the suite's files, on libarchive.
// Only the pax writer, the tar reader and the gzip filter are used, so a
// statically linked program carries nothing else of the library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "util/error.h"
#include "util/file_system.h"
#include "util/time_text.h"

namespace rigkit::report::schema {

// Writes one archive to `out`, which must outlive it. Names longer than the
// tar name field get pax extended headers; owners are 0 with no names.
class TarGzWriter {
 public:
  [[nodiscard]] static Result<std::unique_ptr<TarGzWriter>> Create(util::File& out);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  struct Header {
    std::string name;
    mode_t perm = 0644;
    std::int64_t size = 0;
    util::TimePoint mtime;
  };

  // Starts a regular-file entry; exactly `size` bytes of WriteData follow.
  [[nodiscard]] Status WriteHeader(const Header& header);
  // Fails when the data would run past the entry's announced size.
  [[nodiscard]] Status WriteData(std::string_view data);
  // Writes the end-of-archive blocks and the gzip trailer.
  [[nodiscard]] Status Close();
  // Stops every further byte from reaching `out`: an entry that cannot be
  // completed is never padded into a whole-looking one. Close then fails.
  void Abandon();

  struct Impl;

 private:
  explicit TarGzWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads one archive from `in`, which must outlive it.
class TarGzReader {
 public:
  // Fails when `in` does not start as gzip data.
  [[nodiscard]] static Result<std::unique_ptr<TarGzReader>> Open(util::File& in);
  ~TarGzReader();
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  struct Entry {
    std::string name;
    bool dir = false;
    std::int64_t size = 0;  // as the header says
    mode_t perm = 0;
  };

  // The next entry, or nullopt at the end of the archive. A truncated or
  // damaged archive is an error.
  [[nodiscard]] Result<std::optional<Entry>> Next();
  // Reads the current entry's contents; 0 at its end.
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf);

  struct Impl;

 private:
  explicit TarGzReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rigkit::report::schema
