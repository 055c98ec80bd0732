// The store clients' own cost: 10,000 keys listed through each client from
// a canned loopback server whose pages are ready made (so the server's time
// is next to nothing), and through the file bucket; then a 256 MiB object
// streamed through NewReader with the peak resident size watched.
//
//   build/test/bench/store_bench        (goals: under 50 ms per store for
//                                        10,000 keys; 500 MB/s or more and
//                                        under 32 MB of resident growth)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <httplib.h>

#include "backup/repository/backend.h"
#include "backup/stores/stores.h"
#include "io/manager.h"
#include "io/streams.h"
#include "support/cloud_env.h"

namespace {

using namespace rigkit;
using Clock = std::chrono::steady_clock;

// kKeys has to be a multiple of kPage, since makePages fills whole pages; these values give ten.
constexpr int kKeys = 10000;
constexpr int kPage = 1000;
constexpr std::size_t kBig = 256u << 20;

// Padding to five digits makes name order equal number order, as in backups/k00042 before
// backups/k00100.
std::string key(int i) { return fmt::format("backups/k{:05d}", i); }

std::map<std::string, std::string> s3Pages, azurePages, gcsPages;

// Page p covers keys p * 1000 up to (p + 1) * 1000 - 1 and names p + 1 as the token of its
// successor. Page 9 holds keys 9000 to 9999; as 10 * 1000 is not below kKeys, it marks the end in
// each store's own way: a false IsTruncated, an empty NextMarker, or no nextPageToken.
void makePages() {
  for (int p = 0; p * kPage < kKeys; ++p) {
    std::string s3 = "<ListBucketResult>", az = "<EnumerationResults><Blobs>", gcs = R"({"items":[)";
    for (int i = p * kPage; i < (p + 1) * kPage; ++i) {
      s3 += "<Contents><Key>" + key(i) + "</Key><Size>1</Size></Contents>";
      az += "<Blob><Name>" + key(i) + "</Name><Properties><Content-Length>1</Content-Length></Properties></Blob>";
      gcs += (i > p * kPage ? "," : "") + std::string(R"({"name":")") + key(i) + "\"}";
    }
    bool more = (p + 1) * kPage < kKeys;
    std::string next = std::to_string(p + 1);
    s3 += more ? "<IsTruncated>true</IsTruncated><NextContinuationToken>" + next + "</NextContinuationToken>" : "<IsTruncated>false</IsTruncated>";
    s3 += "</ListBucketResult>";
    az += "</Blobs>" + (more ? "<NextMarker>" + next + "</NextMarker>" : std::string("<NextMarker/>")) + "</EnumerationResults>";
    gcs += "]" + (more ? R"(,"nextPageToken":")" + next + "\"" : std::string()) + "}";
    // Page 0 goes under the empty token because a first request carries none; page 1 goes under
    // "1", the token that page 0 handed out.
    std::string at = p == 0 ? "" : std::to_string(p);
    s3Pages[at] = s3;
    azurePages[at] = az;
    gcsPages[at] = gcs;
  }
}

// VmHWM is the highest resident size so far and does not fall when memory is freed, so the
// difference of two readings counts just the growth beyond the earlier peak. stol skips the blanks
// after the colon and stops at the unit. Without such a line the result is 0.
long peakKB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

std::unique_ptr<backup::repository::Bucket> open(const std::string& location) {
  io::Manager mgr(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                  std::make_shared<io::BufferWriter>());
  auto b = backup::repository::NewBackend(Context::Background(), location, mgr);
  if (!b) throw std::runtime_error(b.error().What());
  auto bucket = (*b)->PrefixedBucket(Context::Background());
  if (!bucket) throw std::runtime_error(bucket.error().What());
  return std::move(*bucket);
}

// Times the listing from the List call until Next yields an empty entry, page fetches included.
// count starts afresh, so it holds the result of the latest call.
double listMs(backup::repository::Bucket& b, int& count) {
  auto t0 = Clock::now();
  auto it = b.List(Context::Background(), {"backups/", ""});
  if (!it) throw std::runtime_error(it.error().What());
  count = 0;
  for (;;) {
    auto e = (*it)->Next();
    if (!e) throw std::runtime_error(e.error().What());
    if (!*e) break;
    ++count;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  rigkit::testing::IsolateCloudEnvironment();
  rigkit::backup::stores::InstallStoreClients();
  makePages();
  static const std::string chunk(1 << 16, 'x');

  httplib::Server server;
  server.set_tcp_nodelay(true);
  // One handler sorts requests by path. A request without a token parameter reads as an empty
  // token and so gets page 0.
  server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    auto page = [&](std::map<std::string, std::string>& pages, const std::string& token, const char* type) {
      res.set_content(pages[token], type);
    };
    if (req.path == "/bk" || req.path == "/bk/") return page(s3Pages, req.get_param_value("continuation-token"), "application/xml");
    if (req.path == "/devstoreaccount1/bkc") return page(azurePages, req.get_param_value("marker"), "application/xml");
    if (req.path == "/storage/v1/b/gbk/o") return page(gcsPages, req.get_param_value("pageToken"), "application/json");
    if (req.path == "/bk/big") {
      // httplib calls the provider again until kBig bytes are sent, here in 4,096 pieces of 64
      // KiB. The bytes are all alike, so the offset does not matter.
      res.set_content_provider(kBig, "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 (void)offset;
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
      return;
    }
    res.status = 404;
  });
  server.Post("/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"bench","expires_in":3600})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  std::string url = "http://127.0.0.1:" + std::to_string(port);

  std::string home = rigkit::testing::CloudTestHome();
  // The temporary stream closes at the end of the statement, so the file is written before a
  // client looks for it.
  std::ofstream(home + "/adc.json") << R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r"})";
  setenv("AWS_ACCESS_KEY_ID", "K", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "S", 1);
  // The account name has to match the first path segment of the Azure route in the handler above.
  setenv("AZURE_STORAGE_ACCOUNT", "devstoreaccount1", 1);
  setenv("AZURE_STORAGE_KEY", "a2V5", 1);
  setenv("DRAVIN_AZURE_BLOB_ENDPOINT", (url + "/devstoreaccount1").c_str(), 1);
  setenv("GOOGLE_APPLICATION_CREDENTIALS", (home + "/adc.json").c_str(), 1);
  setenv("DRAVIN_GOOGLE_TOKEN_ENDPOINT", (url + "/token").c_str(), 1);
  setenv("DRAVIN_GCS_ENDPOINT", url.c_str(), 1);

  std::string dir = home + "/files";
  std::filesystem::create_directories(dir + "/backups");
  // The file bucket gets the same key names, so the listing prefix and the expected count hold for
  // it too.
  for (int i = 0; i < kKeys; ++i) std::ofstream(dir + "/" + key(i)) << "x";

  const std::pair<const char*, std::string> stores[] = {
      {"S3", "s3://bk?region=us-east-1&endpoint_url=" + url},
      {"Azure", "azure://bkc"},
      {"Google Cloud Storage", "gs://gbk"},
      {"file", "file://" + dir},
  };
  int status = 0;
  for (const auto& [name, location] : stores) {
    auto b = open(location);
    int count = 0;
    (void)listMs(*b, count);  // warm: connection, token, name look-up
    double best = 1e9;
    for (int r = 0; r < 5; ++r) best = std::min(best, listMs(*b, count));
    fmt::print("list {:>20}: {} keys in {:.1f} ms (best of 5)\n", name, count, best);
    if (count != kKeys) status = 1;
  }

  auto b = open("s3://bk?region=us-east-1&endpoint_url=" + url);
  // Read after the listings and after opening the bucket, so their memory is already part of the
  // starting peak.
  long before = peakKB();
  auto t0 = Clock::now();
  auto r = b->NewReader(Context::Background(), "big", {});
  if (!r) throw std::runtime_error(r.error().What());
  std::size_t total = 0;
  static char buf[1 << 16];
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) throw std::runtime_error(n.error().What());
    if (*n == 0) break;
    total += *n;
  }
  (void)(*r)->Close();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long after = peakKB();
  fmt::print("stream 256 MiB through NewReader: {} bytes in {:.2f} s = {:.0f} MB/s; peak resident growth {} KB\n", total,
             secs, total / secs / 1e6, after - before);
  // stop() makes listen_after_bind return; without the join, destroying the still joinable thread
  // object would terminate the program.
  server.stop();
  t.join();
  // Succeeds if the four listings were complete and exactly 268,435,456 bytes arrived; the times
  // do not affect the status.
  return total == kBig ? status : 1;
}
