/*
 * Runs DefaultDownloader against a small HTTP server that lives in the same process on a thread of
 * its own. The requested path picks the answer: a body, a redirect, an error status or a body that
 * stalls. A successful download gives a reader, so the tests check both the call itself and the
 * later reads from the body. Each test has its own server, which is stopped when the test ends.
 */
#include "util/downloader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/core.h>

namespace rigkit::util {
namespace {

using namespace std::chrono_literals;

// A small HTTP/1.1 server on loopback answering by path, one connection at
// a time, closing each after its answer.
class TestServer {
 public:
  TestServer() {
    // A proxy set in the environment must not see loopback requests.
    setenv("no_proxy", "127.0.0.1", 1);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port, and getsockname() below reads it back
    // for URL(). Servers running side by side therefore do not collide.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses fd_ at once and needs it to be listening already.
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    // stop_ is set first so that a stalled answer ends its loop; shutdown() then wakes an accept()
    // that is waiting, and join() makes sure that the thread is gone before the members are
    // destroyed.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The request may arrive in several reads, so reading goes on until the blank line that ends
      // the headers.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // Skips the four characters of "GET " and stops at the next space: in "GET /ok HTTP/1.1"
      // that space is at 7, so 3 characters are taken, "/ok".
      std::string path = req.substr(4, req.find(' ', 4) - 4);
      answer(c, path);
      close(c);
    }
  }

  // The `!` uses the result; GCC would still warn about an ignored write() with the cast to void
  // alone.
  void send(int c, const std::string& s) { (void)!write(c, s.data(), s.size()); }

  void answer(int c, const std::string& path) {
    if (path == "/ok") {
      send(c, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nhello body");
    } else if (path == "/big") {
      // 1 << 20 is 1048576 bytes, to check that a large body comes back with its full length.
      std::string body(1 << 20, 'b');
      send(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body.size()) + body);
    } else if (path == "/redirect") {
      send(c, "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/to-file") {
      send(c, "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path == "/stall") {
      // Promises 100 bytes, sends 7 and keeps the connection open, so the client waits in the
      // middle of the body. The server takes no other connection meanwhile.
      send(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial");
      while (!stop_) std::this_thread::sleep_for(10ms);
    } else {
      send(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Written by the test's thread and read by the server's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DefaultDownloaderTest, BodyOfA200AfterRedirects) {
  TestServer server;
  auto ctx = Context::Background();
  for (const char* path : {"/ok", "/redirect"}) {
    SCOPED_TRACE(path);
    auto body = DefaultDownloader(ctx, server.URL(path));
    ASSERT_TRUE(body) << body.error().What();
    // The first * takes the reader's pointer out of the result, the second the reader itself;
    // ReadAll's own result is unwrapped in front.
    EXPECT_EQ(*ReadAll(**body), "hello body");
  }
  auto big = DefaultDownloader(ctx, server.URL("/big"));
  ASSERT_TRUE(big);
  EXPECT_EQ(ReadAll(**big)->size(), 1u << 20);
}

TEST(DefaultDownloaderTest, Failures) {
  TestServer server;
  auto ctx = Context::Background();
  // The error gives the status line only; the body "nope" is left out.
  EXPECT_EQ(DefaultDownloader(ctx, server.URL("/missing")).error().What(),
            "failed to read " + server.URL("/missing") + ": 404 Not Found");
  // A redirect may lead to another HTTP address but not to a local file.
  auto toFile = DefaultDownloader(ctx, server.URL("/to-file"));
  ASSERT_FALSE(toFile);
  EXPECT_TRUE(toFile.error().What().starts_with("failed to read " + server.URL("/to-file") + ": "));
  auto refused = DefaultDownloader(ctx, "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().What().starts_with("failed to read http://127.0.0.1:1/x: ")) << refused.error().What();
  // The bracket of the IPv6 address is never closed, so this is no valid URL.
  EXPECT_FALSE(DefaultDownloader(ctx, "http://[::1"));
  EXPECT_FALSE(DefaultDownloader(ctx, "file:///etc/passwd"));
}

TEST(DefaultDownloaderTest, ContextEndAbortsTheRead) {
  TestServer server;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto body = DefaultDownloader(ctx, server.URL("/stall"));
  ASSERT_TRUE(body) << body.error().What();
  char buf[64];
  // Read returns what has arrived instead of waiting to fill the 64 bytes.
  auto first = (*body)->Read(buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "partial");
  // The cancel has to come from another thread, since this one will be blocked in the next Read.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto next = (*body)->Read(buf);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), ErrCanceled)) << next.error().What();
}

}  // namespace
}  // namespace rigkit::util
