// Undoes what a cooked remote terminal of `ssh -tt` does to output, for
// code that parses text read back from one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/commander/stream.h"

namespace rigkit::ssh {

// The terminal turns every "\n" a remote program writes into "\r\n", so
// every "\r\n" that arrives is turned back into "\n"; that restores the
// program's bytes exactly (its own "\r\n" arrives as "\r\r\n"). A "\r" at
// the end of a write is held until the next byte or Flush.
class TtyOutputWriter : public util::commander::Writer {
 public:
  explicit TtyOutputWriter(std::shared_ptr<util::commander::Writer> dest) : dest_(std::move(dest)) {}
  Status Write(std::string_view data) override;
  // Passes on a held "\r" (at the end of the output).
  Status Flush();

 private:
  std::shared_ptr<util::commander::Writer> dest_;
  bool held_cr_ = false;
};

// The text with every "\r\n" turned into "\n".
std::string TerminalText(std::string_view text);

}  // namespace rigkit::ssh
