#include "util/skip_writer.h"

namespace rigkit::util {

Status SkipWriter::Write(std::string_view data) {
  if (pass_) return dest_->Write(data);
  buf_.append(data);
  auto at = buf_.find(token_);
  if (at == std::string::npos) {
    // Keep just enough to find a token that the next write completes.
    if (buf_.size() > token_.size()) buf_.erase(0, buf_.size() - token_.size());
    return Ok();
  }
  pass_ = true;
  std::string rest = buf_.substr(at + token_.size());
  buf_.clear();
  buf_.shrink_to_fit();
  return dest_->Write(rest);
}

}  // namespace rigkit::util
