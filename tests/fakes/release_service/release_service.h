// A local HTTPS stand-in for the release service (see README.md).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

namespace httplib {
class SSLServer;
}

namespace rigkit::testing {

class ReleaseService {
 public:
  // Listens on a free loopback port with the shared test certificate; fails
  // naming what is missing (openssl).
  [[nodiscard]] static Result<std::unique_ptr<ReleaseService>> Start();
  ~ReleaseService();
  ReleaseService(const ReleaseService&) = delete;
  ReleaseService& operator=(const ReleaseService&) = delete;

  // https://127.0.0.1:<port>
  std::string BaseURL() const;

  // How a file's body is sent.
  enum class Delivery { Whole, BreakOff, Stall };

  // The index document of a release, any text.
  void SetIndex(const std::string& channel, const std::string& tag, const std::string& body);
  // A file below the base URL, its bytes read from `localPath` as it is sent.
  void SetFile(const std::string& path, const std::string& localPath, Delivery delivery = Delivery::Whole);

  // Statuses for one path below the base URL, one per request in order;
  // the last repeats. They come before any index or file of the path; a
  // 200 carries "{}".
  void SetStatuses(const std::string& path, std::vector<int> statuses);
  // The next `n` connections are dropped before they are answered, during
  // the TLS handshake; they are counted by Drops(), not Requests().
  void DropConnections(int n);
  int Drops() const;

  // Requests answered so far (404s included), and their paths in order.
  int Requests() const;
  std::vector<std::string> Paths() const;

 private:
  ReleaseService() = default;
  struct File {
    std::string localPath;
    Delivery delivery;
  };

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, std::string> indexes_;
  std::map<std::string, File> files_;
  std::map<std::string, std::vector<int>> statuses_;
  std::map<std::string, std::size_t> served_;  // path -> requests answered from statuses_
  int dropsPending_ = 0;
  int drops_ = 0;
  std::vector<std::string> paths_;
};

}  // namespace rigkit::testing
