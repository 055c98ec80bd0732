/*
 * Holds back output until the token turns up, then passes later writes straight through.
 */
#include "util/commander/skip_writer.h"

namespace rigkit::util::commander {

Status SkipWriter::Write(std::string_view data) {
  if (passing_) return dest_->Write(data);
  buffer_.append(data);
  auto at = buffer_.find(token_);
  if (at == std::string::npos) {
    // A tail as long as the token is enough to complete a match split across writes.
    if (buffer_.size() > token_.size()) buffer_.erase(0, buffer_.size() - token_.size());
    return Ok();
  }
  passing_ = true;
  std::string rest = buffer_.substr(at + token_.size());
  buffer_.clear();
  buffer_.shrink_to_fit();
  return dest_->Write(rest);
}

}  // namespace rigkit::util::commander
