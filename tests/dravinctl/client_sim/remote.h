// One loopback SSH host with a control master, and the runner that sends
// commands over it as the suite does.
#pragma once

#include <memory>

#include "util/commander/commander.h"
#include "util/error.h"

namespace rigkit::dravinctl::client {

class Remote {
 public:
  // Starts sshd on loopback (needs root and sshd) and the control master.
  static Result<std::unique_ptr<Remote>> Start();
  ~Remote();

  util::commander::Commander Runner() const;

 private:
  Remote();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rigkit::dravinctl::client
