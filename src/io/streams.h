// The byte streams the I/O manager reads answers from and writes to.
//
// The manager works over these rather than the process's descriptors so
// that tests and other packages can drive it with scripted input and read
// back what it wrote.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buf.size() bytes; 0 means end of input.
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // The operating-system descriptor behind the stream, or -1.
  [[nodiscard]] virtual int Fd() const { return -1; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
  [[nodiscard]] virtual int Fd() const { return -1; }
};

// A descriptor the caller keeps open for the stream's life (not closed here).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf) override;
  [[nodiscard]] int Fd() const override { return fd_; }

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  [[nodiscard]] Status Write(std::string_view data) override;
  [[nodiscard]] int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Scripted input: yields `data`, then end of input.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::mutex mu_;
  std::string data_;
  std::size_t pos_ = 0;
};

// Collects everything written; safe to read from another thread.
class BufferWriter final : public Writer {
 public:
  [[nodiscard]] Status Write(std::string_view data) override;
  [[nodiscard]] std::string Contents() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string data_;
};

}  // namespace rigkit::io
