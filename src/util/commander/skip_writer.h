// A writer that forwards only what follows the first occurrence of a token.
#pragma once

#include <memory>
#include <string>

#include "util/commander/stream.h"

namespace rigkit::util::commander {

// Nothing up to and including the token reaches the destination; everything
// after it passes unchanged. A token split across writes is still found.
// Every write reports its full length as taken.
class SkipWriter : public Writer {
 public:
  SkipWriter(std::shared_ptr<Writer> dest, std::string token) : dest_(std::move(dest)), token_(std::move(token)) {}
  Status Write(std::string_view data) override;

 private:
  std::shared_ptr<Writer> dest_;
  std::string token_;
  std::string buffer_;
  bool passing_ = false;
};

}  // namespace rigkit::util::commander
