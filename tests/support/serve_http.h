// Serving a bound cpp-httplib server from a thread of its own.
//
// The server only honours stop() once its listening loop has begun: a stop
// that comes earlier (a test that never reached the server, on a busy
// machine) is lost, and the thread then listens for ever. So the start
// waits for the loop before it hands the thread back.
#pragma once

#include <chrono>
#include <thread>

#include <httplib.h>

namespace rigkit::testing {

inline std::thread ServeInBackground(httplib::Server& server) {
  std::thread t([&server] { server.listen_after_bind(); });
  // A loop that ends at once (a failed bind) never shows as running.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return t;
}

}  // namespace rigkit::testing
