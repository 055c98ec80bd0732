/*
 * Turns "\r\n" back into "\n", in a stream of writes or in one complete text.
 */
#include "ssh/tty_writer.h"

#include <string>

namespace rigkit::ssh {

Status TtyOutputWriter::Write(std::string_view data) {
  if (data.empty()) return Ok();
  std::string out;
  // A "\r" held from the previous write may come out ahead of the data, hence the extra byte.
  out.reserve(data.size() + 1);
  for (char c : data) {
    if (held_cr_) {
      held_cr_ = false;
      if (c == '\n') {
        out += '\n';
        continue;
      }
      // For "\r\r\n" the second "\r" releases the first, giving "\r\n".
      out += '\r';
    }
    if (c == '\r') {
      held_cr_ = true;
    } else {
      out += c;
    }
  }
  if (out.empty()) return Ok();
  return dest_->Write(out);
}

Status TtyOutputWriter::Flush() {
  if (!held_cr_) return Ok();
  held_cr_ = false;
  return dest_->Write("\r");
}

std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace rigkit::ssh
