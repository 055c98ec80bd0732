/*
 * In-memory sinks and sources, plus a loop that drains a reader until it returns 0.
 */
#include "util/commander/stream.h"

#include <algorithm>
#include <cstring>

namespace rigkit::util::commander {

Status BufferWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return Ok();
}

std::string BufferWriter::Contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

Result<std::size_t> StringReader::Read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> ConcatReader::Read(std::span<char> buf) {
  // With an empty buffer a read can return 0 before the end, which the loop would take as first_
  // being finished and drop it.
  if (buf.empty()) return std::size_t{0};
  while (first_) {
    auto n = first_->Read(buf);
    if (!n) return n;
    if (*n > 0) return n;
    // The move leaves second_ null, so the next end of input also ends the loop.
    first_ = std::move(second_);
  }
  return std::size_t{0};
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace rigkit::util::commander
