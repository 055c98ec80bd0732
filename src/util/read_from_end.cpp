#include "util/read_from_end.h"

#include <array>

#include "util/file_system.h"
#include "util/regular_file.h"

namespace rigkit::util {

Result<std::string> ReadFromEnd(FileSystem& fs, const std::string& path, std::uint64_t n, bool* cut) {
  if (cut != nullptr) *cut = false;
  // A log tail is read from a directory the database's user writes: a FIFO
  // or a link planted at the name is refused, not waited on or followed.
  auto f = OpenRegularFile(fs, path);
  if (!f) return Fail(f.error());
  File& file = **f;
  auto info = file.Stat();
  if (!info) return Fail(info.error());
  const auto size = static_cast<std::uint64_t>(info->size);
  std::uint64_t start = 0;
  if (cut != nullptr) *cut = size > n;
  if (size > n) {
    // The window begins at size - n; unless the byte before it ends a
    // line, the partial line at its start is passed over.
    std::uint64_t at = size - n - 1;
    std::array<char, 4096> buf{};
    bool found = false;
    while (!found && at < size) {
      auto got = file.ReadAt(buf, static_cast<std::int64_t>(at));
      if (!got) return Fail(got.error());
      if (*got == 0) break;
      for (std::size_t i = 0; i < *got; ++i) {
        if (buf[i] == '\n') {
          start = at + i + 1;
          found = true;
          break;
        }
      }
      at += *got;
    }
    if (!found) return std::string();
  }
  std::string out;
  out.resize(size - start);
  std::size_t have = 0;
  while (have < out.size()) {
    auto got = file.ReadAt(std::span<char>(out.data() + have, out.size() - have), static_cast<std::int64_t>(start + have));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    have += *got;
  }
  out.resize(have);
  return out;
}

}  // namespace rigkit::util
