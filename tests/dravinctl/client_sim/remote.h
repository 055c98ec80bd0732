// One loopback SSH host reached the way the suite reaches a registered host:
// through an SSH control master and the SSH runner over its socket.
#pragma once

#include <memory>

#include "rigkit/system/connection/connection.h"
#include "util/error.h"

namespace rigkit::dravinctl::client {

class Remote {
 public:
  // Starts sshd on loopback (needs root and sshd) and the control master.
  static Result<std::unique_ptr<Remote>> Start();
  // Stops the control master.
  ~Remote();

  // The host's connection: commands run over the master's socket.
  std::shared_ptr<system::connection::Connection> Connection() const;

 private:
  Remote();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rigkit::dravinctl::client
