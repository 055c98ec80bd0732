// A local HTTP proxy that opens CONNECT tunnels to loopback (see README.md).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

namespace rigkit::testing {

class ConnectProxy {
 public:
  // Listens on a free loopback port. With `refuseStatus` set, every CONNECT
  // is answered with that status and no tunnel.
  [[nodiscard]] static Result<std::unique_ptr<ConnectProxy>> Start(int refuseStatus = 0);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // http://127.0.0.1:<port>
  std::string URL() const;
  // The CONNECT targets asked for, in order, and the Proxy-Authorization
  // values that came with them ("" for none).
  std::vector<std::string> Targets() const;
  std::vector<std::string> Authorizations() const;

 private:
  ConnectProxy() = default;
  void acceptLoop();
  void serve(int client);

  int listenFd_ = -1;
  int port_ = 0;
  int refuseStatus_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> targets_;
  std::vector<std::string> authorizations_;
};

}  // namespace rigkit::testing
