// The repository over a store whose replies are legal HTTP but not what the
// cloud stores usually send: bodies without a length (chunked), lengths that
// are no number, and listings that hand out the same position again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "backup/repository/repository.h"
#include "backup/stores/stores.h"
#include "support/bucket_suite.h"
#include "support/cloud_env.h"

namespace rigkit::backup::stores {
namespace {

RIGKIT_ISOLATE_CLOUD_ENVIRONMENT();

using repository::Backend;
using repository::CapturedIO;
using rigkit::testing::ScopedEnv;

// A store on loopback that answers every request with the bytes its script
// gives for the request line ("GET /bk/key?query HTTP/1.1"), then closes
// the connection.
class ScriptedStore {
 public:
  using Script = std::function<std::string(const std::string& requestLine)>;

  explicit ScriptedStore(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the system choose a free one; getsockname below writes the choice back
    // into the address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns, even if accept has not been reached.
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedStore() {
    // The order matters: the flag is set, shutdown wakes a blocked accept, and the descriptor is
    // closed only after the join, when serve() can no longer use it.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string Endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  // Connections are served one after another, with one request each; the closed connection also
  // marks the end of the answer.
  void serve() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // The accept fails once the destructor has shut the socket down, which ends the thread.
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on to the blank line after the
      // headers. A request body is not waited for.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string answer = script_(req.substr(0, req.find("\r\n")));
      // One write may take only part of a large answer, so the loop continues from where the last
      // one stopped.
      for (size_t at = 0; at < answer.size();) {
        ssize_t n = ::write(c, answer.data() + at, answer.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  // Runs on the server's thread, so whatever it captures by reference must outlive the store and
  // be fit for use from there.
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Each chunk is its size in hex, a line break, the data and another line break. A body of 70000
// bytes becomes chunks headed "10000" (65536) and "1170" (4464). An empty body skips the loop and
// leaves just the closing zero chunk.
std::string chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 65536) {
    std::string part = body.substr(at, 65536);
    out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The length is text and is not checked against the body, so a test can send one that is malformed
// or too large.
std::string withLength(const std::string& length, const std::string& body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", length) + body;
}

// The database name must be the one the test passes to Get, "sales", for the backup to be found.
std::string completeDoc() {
  Backup b;
  b.BackupID = "7";
  b.DatabaseName = "sales";
  b.BackupPath = "bk/p/N/";
  b.NumPartitions = 2;
  b.StartTimestamp = *BackupCompleteTime::Parse("2024-01-02 03:04:05");
  b.EndTimestamp = *BackupCompleteTime::Parse("2024-01-02 03:05:05");
  return b.ToJSON();
}

class StoreRepliesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallStoreClients(); }

  std::shared_ptr<const Backend> backendFor(const ScriptedStore& store) {
    auto b = repository::NewBackend(Context::Background(),
                                    "s3://bk/p?region=us-east-1&endpoint_url=" + store.Endpoint(), cio_.io);
    EXPECT_TRUE(b) << (b ? "" : b.error().What());
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // above and callers check for null.
    if (!b) return nullptr;
    return std::shared_ptr<const Backend>(std::move(*b));
  }

  // As a member it is set before the test body runs and undone after it, so the keys are there
  // whenever a backend is opened.
  ScopedEnv keys_{{{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "secret"}}};
  CapturedIO cio_;
};

TEST_F(StoreRepliesTest, CompletionDocumentWithoutAPlainLength) {
  const std::string doc = completeDoc();
  // The oversized body has 3145728 bytes, yet the message says 1048577: reading stops one byte
  // past the limit instead of taking in everything. Spaces after a JSON document are legal, so
  // padding to exactly the limit must still parse. The three bad lengths come with a proper
  // document, so only the header can cause the error; twenty nines exceed the largest 64-bit
  // number, 18446744073709551615.
  struct Case {
    const char* name;
    std::string answer;
    std::string wantErr;  // empty: the backup is read
  } cases[] = {
      {"chunked", chunked(doc), ""},
      {"chunked and empty", chunked(""), "unable to get \"N\": BACKUP_COMPLETE file is empty"},
      {"chunked and too large", chunked(std::string(3 << 20, ' ')),
       "unable to get \"N\": BACKUP_COMPLETE file at \"N/sales.backup/BACKUP_COMPLETE\" is way too large (1048577 "
       "bytes)"},
      {"chunked at the limit", chunked(doc + std::string(repository::kMaxBackupCompleteSize - doc.size(), ' ')), ""},
      {"a sign before the length", withLength("+" + std::to_string(doc.size()), doc),
       fmt::format("unable to get \"N\": invalid Content-Length \"+{}\" in the reply", doc.size())},
      {"two lengths", withLength(fmt::format("{0}, {0}", doc.size()), doc),
       fmt::format("unable to get \"N\": invalid Content-Length \"{0}, {0}\" in the reply", doc.size())},
      {"a length past any count", withLength("99999999999999999999", doc),
       "unable to get \"N\": invalid Content-Length \"99999999999999999999\" in the reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStore store([&](const std::string& line) {
      // The space at the end closes the path, so a longer key or a query does not match. Other
      // requests get a 404.
      if (line.starts_with("GET /bk/p/N/sales.backup/BACKUP_COMPLETE ")) return c.answer;
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    auto backend = backendFor(store);
    ASSERT_NE(backend, nullptr);
    // The cache is new for each case, so a backup read in an earlier one cannot answer this Get.
    BackupCache cache;
    auto repo = repository::NewRepository(backend, cache);
    auto got = repo.Get(Context::Background(), "N", "sales");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(got->DatabaseName, "sales");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.wantErr);
    }
  }
}

// A length that claims more than arrives costs no memory up front: the read
// ends with the transfer's own error.
TEST_F(StoreRepliesTest, AClaimedLengthIsNoReservation) {
  // The header promises 10^12 bytes, but five arrive before the connection closes. A client that
  // reserved the claimed size would try to allocate about a terabyte.
  ScriptedStore store([](const std::string&) { return withLength("1000000000000", "short"); });
  auto backend = backendFor(store);
  ASSERT_NE(backend, nullptr);
  auto bucket = backend->PrefixedBucket(Context::Background());
  ASSERT_TRUE(bucket) << bucket.error().What();
  auto all = (*bucket)->ReadAll(Context::Background(), "k");
  EXPECT_FALSE(all);
}

// A store that keeps handing out the same continuation position would have
// the listing ask for ever; the stand-in gives up after many pages, so a
// listing that does not notice ends with every page's entry.
TEST_F(StoreRepliesTest, ARepeatedContinuationTokenEndsTheListing) {
  // Declared before the store, so it is still alive while the server's thread can run the script.
  std::atomic<int> pages{0};
  ScriptedStore store([&](const std::string& line) {
    // Only listing requests are counted as pages.
    if (line.find("list-type=2") == std::string::npos) {
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    // Pages 1 to 50 claim to be truncated and hand out "again"; page 51 is the first to say the
    // listing is complete. The position already repeats on page 2, where the client can notice it.
    bool last = ++pages > 50;
    std::string xml = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><IsTruncated>{}</IsTruncated>"
        "<NextContinuationToken>{}</NextContinuationToken><CommonPrefixes><Prefix>p/N/</Prefix></CommonPrefixes>"
        "</ListBucketResult>",
        last ? "false" : "true", last ? "" : "again");
    return withLength(std::to_string(xml.size()), xml);
  });
  auto backend = backendFor(store);
  ASSERT_NE(backend, nullptr);
  BackupCache cache;
  auto repo = repository::NewRepository(backend, cache);
  auto listed = repo.ListFromBackend(Context::Background(), cio_.io);
  // A listing that ran through all 51 pages would succeed, and so fail here rather than hang the
  // test.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().What(),
            "the S3 bucket \"bk\" sent the listing position \"again\" a second time: the listing would never end");
}

}  // namespace
}  // namespace rigkit::backup::stores
