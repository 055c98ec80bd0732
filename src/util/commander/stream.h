// Byte sources and sinks for the standard streams of a command.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::util::commander {

// Receives bytes. Implementations used as a command's output may be called
// from the runner's own thread, never from two threads at once.
class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of `data` or fails.
  [[nodiscard]] virtual Status Write(std::string_view data) = 0;
};

// Yields bytes. Read returns 0 at the end of the input.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// Collects everything written; Contents may be read while writes go on.
class BufferWriter : public Writer {
 public:
  Status Write(std::string_view data) override;
  std::string Contents() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// Reads from a fixed text.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads `first` to its end, then `second` (which may be null).
class ConcatReader : public Reader {
 public:
  ConcatReader(std::shared_ptr<Reader> first, std::shared_ptr<Reader> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::shared_ptr<Reader> first_;
  std::shared_ptr<Reader> second_;
};

// Forwards to a function; handy for tests and adapters.
class FuncWriter : public Writer {
 public:
  explicit FuncWriter(std::function<Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  Status Write(std::string_view data) override { return fn_(data); }

 private:
  std::function<Status(std::string_view)> fn_;
};

// Reads a whole reader into a text.
[[nodiscard]] Result<std::string> ReadAll(Reader& r);

}  // namespace rigkit::util::commander
