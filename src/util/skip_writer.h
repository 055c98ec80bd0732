// A writer that passes on only what follows the first occurrence of a token
// in the byte stream: the sudo wrapper drops sudo's own output (prompt,
// lecture) this way and hands on only the command's output.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/commander/stream.h"

namespace rigkit::util {

class SkipWriter final : public commander::Writer {
 public:
  SkipWriter(std::shared_ptr<commander::Writer> dest, std::string token)
      : dest_(std::move(dest)), token_(std::move(token)) {}

  // Before the token: nothing reaches the destination and the write
  // succeeds; a token split across writes is still found. From the token
  // on: the bytes after it, then every later write, go to the destination
  // and its result is returned.
  Status Write(std::string_view data) override;

  bool PassingThrough() const { return pass_; }

 private:
  std::shared_ptr<commander::Writer> dest_;
  std::string token_;
  std::string buf_;
  bool pass_ = false;
};

inline std::shared_ptr<SkipWriter> NewSkipWriter(std::shared_ptr<commander::Writer> dest, std::string token) {
  return std::make_shared<SkipWriter>(std::move(dest), std::move(token));
}

}  // namespace rigkit::util
