// A Google Cloud Storage stand-in for tests; see README.md.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace rigkit::fakes {

struct RSAKeyPair {
  std::string PrivatePEM;
  std::string PublicPEM;
};
// A fresh 2048-bit key pair.
RSAKeyPair GenerateRSAKeyPair();

class FakeGCS {
 public:
  struct Options {
    std::string PublicKeyPEM;  // checks service-account assertions
    std::string ClientID, ClientSecret, RefreshToken;  // authorized-user refresh
  };
  explicit FakeGCS(Options opts);
  ~FakeGCS();

  std::string Endpoint() const;   // "http://127.0.0.1:<port>"
  std::string TokenURL() const;   // Endpoint() + "/token"
  void CreateBucket(const std::string& name);
  void SetPageSize(int size);
  // Requests on the named object are refused with 403: reads (metadata
  // and content), deletions, uploads, or all three.
  enum Refusal : unsigned { kRead = 1, kDelete = 2, kWrite = 4, kAll = 7 };
  void RefuseObject(const std::string& name, unsigned refusal = kAll);
  void ClearRefusals();
  void AcceptToken(const std::string& token);
  int TokensIssued() const;
  // Every request line received ("GET /storage/..."), in order.
  std::vector<std::string> Requests() const;

 private:
  bool authorized(const std::string& header) const;
  std::string issue();

  Options opts_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> buckets_;
  std::set<std::string> tokens_;
  std::map<std::string, unsigned> refused_;
  bool refused(const std::string& name, Refusal what) const;  // under mu_
  std::vector<std::string> requests_;
  int pageSize_ = 1000;
  int issued_ = 0;
};

class FakeMetadata {
 public:
  explicit FakeMetadata(std::string token);
  ~FakeMetadata();
  std::string Host() const;  // "http://127.0.0.1:<port>"

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace rigkit::fakes
