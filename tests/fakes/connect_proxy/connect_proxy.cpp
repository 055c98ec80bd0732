/*
 * Runs an HTTP CONNECT proxy on a loopback port for tests. One thread accepts connections and
 * gives each client a worker thread, which reads the request header, records its target and
 * authorization, and then either refuses or relays bytes both ways until one side closes. The
 * mutex guards the recorded lists and the list of workers. Every wait for input is cut into short
 * ticks that check a stop flag, which lets the destructor join all threads.
 */
#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace rigkit::testing {

namespace {

// Waits for `fd` with a short tick so that a stopping proxy is noticed.
bool readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 50);
    // Also true on a hangup or socket error; the accept or recv that follows then reports it.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error instead of a SIGPIPE that would kill the test process. On an error the rest is
// dropped without notice.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns the first match, ignoring the case of the name, without leading spaces. For
// "Proxy-Authorization: Basic x" the colon is at index 19 and the result is "Basic x". A missing
// header and an empty one both give "".
std::string headerValue(std::string_view head, std::string_view name) {
  for (std::size_t pos = 0; pos < head.size();) {
    auto end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return "";
}

}  // namespace

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(int refuseStatus) {
  std::unique_ptr<ConnectProxy> p(new ConnectProxy());
  p->refuseStatus_ = refuseStatus;
  p->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->listenFd_ < 0) return Fail(Errorf("connect proxy stand-in: socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is zero, so the kernel picks a free one, and getsockname writes it back for
  // URL to use.
  if (::bind(p->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(p->listenFd_, 16) != 0 ||
      ::getsockname(p->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Errorf("connect proxy stand-in: no loopback port: {}", std::strerror(errno)));
  }
  p->port_ = ntohs(addr.sin_port);
  // The object stays at the same heap address when the unique_ptr is moved to the caller, so the
  // thread can keep this pointer; the destructor joins the thread before the object goes.
  ConnectProxy* self = p.get();
  p->acceptThread_ = std::thread([self] { self->acceptLoop(); });
  return p;
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  // Must be joined before the workers are collected, or it could add another one afterwards. It is
  // not joinable when Start failed before creating it.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Moves the threads out so that they are joined without the lock; a worker may still need it
    // to record its request, and joining under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::vector<std::string> ConnectProxy::Authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

void ConnectProxy::acceptLoop() {
  while (readable(listenFd_, stopping_)) {
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    // Finished workers stay in the list until the destructor joins them.
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  // The size limit ends a header that never finishes. That case, a stop and an early close all
  // fall through to the check below and get a 400.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (!readable(client, stopping_)) break;
    char buf[4096];
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto end = head.find("\r\n\r\n");
  if (end == std::string::npos || !head.starts_with("CONNECT ")) {
    sendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  std::string target = head.substr(8, head.find(' ', 8) - 8);
  {
    // Both lists grow under one lock, so entry i of each belongs to the same request, with ""
    // where no authorization was sent. Refused requests are recorded too.
    std::lock_guard lock(mu_);
    targets_.push_back(target);
    authorizations_.push_back(headerValue(std::string_view(head).substr(0, end), "Proxy-Authorization"));
  }
  if (refuseStatus_ != 0) {
    sendAll(client, "HTTP/1.1 " + std::to_string(refuseStatus_) + " Refused\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  // Only loopback: the stand-in never carries a test off the machine.
  auto colon = target.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  int port = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int upstream = -1;
  // The host is compared as text, so even "localhost" gets the 502 below, as does a failed
  // connect.
  if (colon != std::string::npos && target.substr(0, colon) == "127.0.0.1" && port > 0 &&
      ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr) == 1) {
    upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(upstream);
      upstream = -1;
    }
  }
  if (upstream < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  // Bytes that came after the request's header belong to the tunnel.
  if (head.size() > end + 4) sendAll(upstream, std::string_view(head).substr(end + 4));
  while (!stopping_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    int rc = ::poll(fds, 2, 50);
    if (rc < 0 && errno != EINTR) break;
    // A timeout or an interrupted poll only goes round again to check the stop flag.
    if (rc <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2; ++i) {
      // Hangups and errors count as readable so that recv sees them and ends the tunnel; otherwise
      // poll would return at once, over and over.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      // Index 1 - i is the opposite end: client data goes upstream, upstream data to the client.
      sendAll(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    if (closed) break;
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace rigkit::testing
