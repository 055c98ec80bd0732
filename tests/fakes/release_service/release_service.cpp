/*
 * Answers HTTPS GET requests on a loopback port from a background thread, with whatever a test has
 * scripted. Start builds the TLS server, installs one handler for every path and a client-hello
 * callback, binds a port and then begins serving. The setters fill maps that the handler consults
 * on each request, in the order scripted status, index document, file, then 404. Maps and counters
 * are shared between the test and the server's threads under mu_; stopping_ is a separate atomic
 * that releases stalled bodies on destruction.
 */
#include "release_service.h"
#include "support/serve_http.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "support/test_certs.h"

namespace rigkit::testing {

Result<std::unique_ptr<ReleaseService>> ReleaseService::Start() {
  auto certs = EnsureTestCerts();
  if (!certs) return Fail(certs.error());
  std::unique_ptr<ReleaseService> s(new ReleaseService());
  s->server_ = std::make_unique<httplib::SSLServer>(certs->cert.c_str(), certs->key.c_str());
  if (!s->server_->is_valid()) return Fail(Error("release service stand-in: the TLS server could not be made"));
  // The handler and the TLS callback keep this raw pointer. It stays valid when the unique_ptr is
  // returned, since only ownership moves, not the object.
  ReleaseService* self = s.get();
  s->server_->Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path.substr(1);
    std::optional<File> file;
    std::optional<std::string> index;
    std::optional<int> status;
    {
      // The lock covers just the bookkeeping and lookup. Answers are copied out, so a setter can
      // replace an entry while a response is being sent.
      std::lock_guard lock(self->mu_);
      self->paths_.push_back(path);
      if (auto it = self->statuses_.find(path); it != self->statuses_.end() && !it->second.empty()) {
        std::size_t n = self->served_[path]++;
        // With {500, 200}, requests one to three see n = 0, 1, 2 and get 500, 200, 200. The test
        // for an empty list above keeps size() - 1 from wrapping.
        status = it->second[std::min(n, it->second.size() - 1)];
      }
      if (auto it = self->indexes_.find(path); it != self->indexes_.end()) index = it->second;
      if (auto it = self->files_.find(path); it != self->files_.end()) file = it->second;
    }
    if (status) {
      res.status = *status;
      res.set_content(*status == 200 ? "{}" : "status " + std::to_string(*status), *status == 200 ? "application/json" : "text/plain");
      return;
    }
    if (index) {
      res.set_content(*index, "application/json");
      return;
    }
    if (!file) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain");
      return;
    }
    // Shared because the content provider runs after this handler has returned and must be
    // copyable, which an ifstream is not.
    auto in = std::make_shared<std::ifstream>(file->localPath, std::ios::binary);
    in->seekg(0, std::ios::end);
    const size_t size = static_cast<size_t>(in->tellg());
    in->seekg(0);
    // The full size is still announced: a 1001-byte file that breaks off sends 500 bytes, so the
    // client can tell the body is short.
    const size_t cut = file->delivery == Delivery::Whole ? size : size / 2;
    const Delivery delivery = file->delivery;
    res.set_content_provider(size, "application/octet-stream",
                             [self, in, cut, delivery](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= cut) {
                                 if (delivery == Delivery::Stall) {
                                   // Watching stopping_ matters: otherwise the destructor would
                                   // wait for this loop as long as the client stayed connected.
                                   while (!self->stopping_ && sink.is_writable()) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   }
                                 }
                                 return false;  // the connection is closed half-way
                               }
                               // At most 64 KiB a call and never past the cut.
                               std::vector<char> buf(std::min<size_t>({length, cut - offset, 1u << 16}));
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               sink.write(buf.data(), static_cast<size_t>(in->gcount()));
                               return true;
                             });
  });
  // A dropped connection ends in the handshake, before any byte of an
  // answer: the client sees the peer go away.
  SSL_CTX_set_client_hello_cb(
      s->server_->ssl_context(),
      [](SSL* ssl, int* alert, void* arg) {
        auto* service = static_cast<ReleaseService*>(arg);
        std::lock_guard lock(service->mu_);
        if (service->dropsPending_ == 0) return SSL_CLIENT_HELLO_SUCCESS;
        --service->dropsPending_;
        ++service->drops_;
        ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
        *alert = SSL_AD_HANDSHAKE_FAILURE;
        return SSL_CLIENT_HELLO_ERROR;
      },
      self);
  // Binding comes before the thread starts, so BaseURL() has its port once Start returns.
  s->port_ = s->server_->bind_to_any_port("127.0.0.1");
  if (s->port_ <= 0) return Fail(Error("release service stand-in: no free loopback port"));
  s->thread_ = testing::ServeInBackground(*self->server_);
  return s;
}

ReleaseService::~ReleaseService() {
  // The flag goes first so that stalled bodies return and the join can finish. The thread is not
  // joinable when Start failed early.
  stopping_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ReleaseService::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void ReleaseService::SetIndex(const std::string& channel, const std::string& tag, const std::string& body) {
  std::lock_guard lock(mu_);
  // Channel "stable" with tag "1.2" is served at stable/index/dravinserver/1.2.json.
  indexes_[channel + "/index/dravinserver/" + tag + ".json"] = body;
}

void ReleaseService::SetFile(const std::string& path, const std::string& localPath, Delivery delivery) {
  std::lock_guard lock(mu_);
  files_[path] = File{localPath, delivery};
}

void ReleaseService::SetStatuses(const std::string& path, std::vector<int> statuses) {
  std::lock_guard lock(mu_);
  statuses_[path] = std::move(statuses);
  // A new list starts again at its first status; an empty one lets the index or file through.
  served_[path] = 0;
}

void ReleaseService::DropConnections(int n) {
  std::lock_guard lock(mu_);
  // Replaces the pending number rather than adding to it; drops_ keeps its total.
  dropsPending_ = n;
}

int ReleaseService::Drops() const {
  std::lock_guard lock(mu_);
  return drops_;
}

int ReleaseService::Requests() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(paths_.size());
}

std::vector<std::string> ReleaseService::Paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

}  // namespace rigkit::testing
