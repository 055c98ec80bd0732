// A real MariaDB server for tests: its own data directory in a temporary
// directory, listening on a loopback port, with a TLS certificate made for
// the test run (or with TLS off), stopped and removed when dropped.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "util/error.h"

namespace rigkit::testsupport {

class MariadbServer {
 public:
  // A user with every privilege, reachable over TCP with a password.
  static constexpr const char* kUser = "rigkit";
  static constexpr const char* kPassword = "s3cret-Pw!";

  struct Options {
    bool tls = true;
  };

  // Installs (once per process, then copied), starts and sets up a server.
  // Fails with a message naming what is missing when the server programs
  // or openssl are not installed.
  static Result<std::unique_ptr<MariadbServer>> Start(Options options);
  ~MariadbServer();

  int Port() const { return port_; }
  // The authority that signed the server's certificate.
  const std::string& CAFile() const;
  // An authority that signed nothing this server shows.
  const std::string& OtherCAFile() const;
  // Every statement the server received, one per line, with the server's
  // own prefix.
  std::string GeneralLog() const;

  [[nodiscard]] Status Stop();
  // Starts the stopped server again on the same port.
  [[nodiscard]] Status Restart();

 private:
  MariadbServer() = default;
  Status launch();

  Options options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace rigkit::testsupport
