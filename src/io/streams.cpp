/*
 * Implements the streams over descriptors, where calls interrupted by a signal are retried, and
 * over in-memory strings, whose contents a mutex guards.
 */
#include "io/streams.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rigkit::io {

Result<std::size_t> FdReader::Read(std::span<char> buf) {
  while (true) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A terminal whose other side has gone reads as EIO: end of input.
    if (errno == EIO) return 0;
    return Fail(Errorf("read: {}", std::strerror(errno)));
  }
}

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write: {}", std::strerror(errno)));
    }
    // One write may take only part: after 3 of 10 bytes the loop sends the other 7, so a failure
    // can follow partial output.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<std::size_t> StringReader::Read(std::span<char> buf) {
  std::lock_guard lock(mu_);
  // Reading 5 bytes through a 3-byte buffer gives 3, 2, then 0, which callers take as end of
  // input.
  const std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::copy_n(data_.data() + pos_, n, buf.data());
  pos_ += n;
  return n;
}

Status BufferWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return Ok();
}

std::string BufferWriter::Contents() const {
  std::lock_guard lock(mu_);
  return data_;
}

void BufferWriter::Clear() {
  std::lock_guard lock(mu_);
  data_.clear();
}

}  // namespace rigkit::io
