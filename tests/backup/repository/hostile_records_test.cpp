// Completion documents written by someone who may write the repository but
// nothing else, against a stand-in of the Blob service that logs every
// request and, as a front end may, resolves dot segments in the request
// path before it looks the blob up. The account key is good for every
// container of the account, so a request that leaves "ctr" reaches the
// blobs of another container.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "backup/repository/repository.h"
#include "backup/repository/statement.h"
#include "backup/stores/stores.h"
#include "support/bucket_suite.h"
#include "support/cloud_env.h"
#include "support/serve_http.h"

namespace rigkit::backup::repository {
namespace {

using rigkit::testing::ScopedEnv;

// RFC 3986's removal of dot segments, on a path that begins with "/".
std::string resolveDots(std::string_view path) {
  std::vector<std::string_view> out;
  bool dirEnd = false;
  for (std::string_view rest = path.substr(1);;) {
    auto slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    dirEnd = slash == std::string_view::npos ? (elem == "." || elem == "..") : false;
    if (elem == "..") {
      if (!out.empty()) out.pop_back();
    } else if (elem != ".") {
      out.push_back(elem);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) {
      dirEnd = true;
      break;
    }
  }
  std::string s;
  for (auto e : out) s += "/" + std::string(e);
  if (dirEnd || s.empty()) s += "/";
  return s;
}

std::string xmlEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Just enough of the Blob service for the repository: listing with prefix
// and delimiter in one page, and getting, testing, putting and deleting
// one blob. Signatures are not checked.
class BlobStandIn {
 public:
  BlobStandIn() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = rigkit::testing::ServeInBackground(server_);
  }
  ~BlobStandIn() {
    server_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

  void Put(const std::string& container, const std::string& blob, std::string data) {
    std::lock_guard lock(mu_);
    blobs_[container][blob] = std::move(data);
  }
  bool Has(const std::string& container, const std::string& blob) {
    std::lock_guard lock(mu_);
    return blobs_[container].contains(blob);
  }
  // Every request as "<method> <path as sent>", in order.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const std::string raw = req.target.substr(0, req.target.find('?'));
    requests_.push_back(req.method + " " + raw);
    const std::string path = httplib::detail::decode_url(resolveDots(raw), false);
    const auto slash = path.find('/', 1);
    const std::string container = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string blob = slash == std::string::npos ? "" : path.substr(slash + 1);
    auto& store = blobs_[container];
    auto notFound = [&] {
      res.status = 404;
      res.set_header("x-ms-error-code", "BlobNotFound");
    };
    if (req.method == "GET" && blob.empty()) {
      const std::string prefix = req.get_param_value("prefix");
      const std::string delimiter = req.get_param_value("delimiter");
      std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs>";
      std::set<std::string> prefixes;
      for (const auto& [name, data] : store) {
        if (!name.starts_with(prefix)) continue;
        if (!delimiter.empty()) {
          if (auto d = name.find(delimiter, prefix.size()); d != std::string::npos) {
            prefixes.insert(name.substr(0, d + delimiter.size()));
            continue;
          }
        }
        body += "<Blob><Name>" + xmlEscaped(name) + "</Name></Blob>";
      }
      for (const auto& p : prefixes) body += "<BlobPrefix><Name>" + xmlEscaped(p) + "</Name></BlobPrefix>";
      body += "</Blobs><NextMarker/></EnumerationResults>";
      res.status = 200;
      res.set_content(body, "application/xml");
      return;
    }
    auto it = store.find(blob);
    if (req.method == "PUT") {
      store[blob] = req.body;
      res.status = 201;
    } else if (it == store.end()) {
      notFound();
    } else if (req.method == "GET") {
      res.status = 200;
      res.set_content(it->second, "application/octet-stream");
    } else if (req.method == "HEAD") {
      res.status = 200;
      res.set_header("Content-Length", std::to_string(it->second.size()));
    } else if (req.method == "DELETE") {
      store.erase(it);
      res.status = 202;
    } else {
      res.status = 405;
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> blobs_;
  std::vector<std::string> requests_;
};

std::string hostileDoc(const std::string& backupPath, const std::string& db, int64_t partitions = 1) {
  Backup b;
  b.BackupID = "1";
  b.ClusterID = "c1";
  b.DatabaseName = db;
  b.BackupPath = backupPath;
  b.NumPartitions = partitions;
  b.Status = "Success";
  return b.ToJSON();
}

class HostileRecordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stores::InstallStoreClients(); }

  void SetUp() override {
    auto b = NewBackend(Context::Background(), "azure://ctr/pre", cio_.io);
    ASSERT_TRUE(b) << b.error().What();
    backend_ = std::shared_ptr<const Backend>(std::move(*b));
  }

  // The blobs of the other container, which no request may reach.
  void plantVictims() {
    for (const char* blob : {"important.backup/BACKUP_COMPLETE", "important", "important_0",
                             "important_0_columns0.tar", "important.backup/important"}) {
      store_.Put("victim", blob, "another container's");
    }
  }
  void expectVictimsUntouched() {
    for (const char* blob : {"important.backup/BACKUP_COMPLETE", "important", "important_0",
                             "important_0_columns0.tar", "important.backup/important"}) {
      EXPECT_TRUE(store_.Has("victim", blob)) << blob;
    }
    for (const std::string& r : store_.Requests()) {
      EXPECT_EQ(r.find("/victim"), std::string::npos) << r;
      EXPECT_EQ(r.find("/../"), std::string::npos) << r;
      EXPECT_FALSE(r.ends_with("/..")) << r;
    }
  }

  BlobStandIn store_;
  ScopedEnv env_{{{"DRAVIN_AZURE_BLOB_ENDPOINT", store_.Endpoint()},
                  {"AZURE_STORAGE_ACCOUNT", "acct"},
                  {"AZURE_STORAGE_KEY", "a2V5IG9mIHRoZSB0ZXN0"}}};
  CapturedIO cio_;
  std::shared_ptr<const Backend> backend_;
};

// Records whose names are no plain key element: the listing leaves each
// out with a log line naming its key, and validation, deletion and the
// restore statement refuse each before any request is sent.
TEST_F(HostileRecordsTest, NamesThatLeaveTheBackupAreRefusedBeforeAnyRequest) {
  plantVictims();
  struct Case {
    std::string label, dir, backupPath, db;
  } cases[] = {
      {"a database name climbing into another container", "N1", "ctr/pre/N1/", "../../../victim/important"},
      {"a database name \"..\"", "N2", "ctr/pre/N2/", ".."},
      {"a database name \".\"", "N3", "ctr/pre/N3/", "."},
      {"an empty database name", "N4", "ctr/pre/N4/", ""},
      {"a database name with a backslash", "N5", "ctr/pre/N5/", "a\\b"},
      {"a database name with a NUL", "N6", "ctr/pre/N6/", std::string("a\0b", 3)},
      {"a backup name \"..\"", "N7", "ctr/pre/../", "db"},
      {"a backup name \".\"", "N8", "ctr/pre/./", "db"},
      {"no backup name", "N9", "N9", "db"},
  };
  for (const auto& c : cases) {
    store_.Put("ctr", "pre/" + c.dir + "/x.backup/BACKUP_COMPLETE", hostileDoc(c.backupPath, c.db));
  }
  store_.Put("ctr", "pre/good/db.backup/BACKUP_COMPLETE", hostileDoc("ctr/pre/good/", "db"));

  BackupCache cache;
  Repository repo = NewRepository(backend_, cache);
  cio_.io.SetVerbosity(1);
  auto listed = repo.ListFromBackend(Context::Background(), cio_.io);
  ASSERT_TRUE(listed) << listed.error().What();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].GetName(), "good");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string key = c.dir + "/x.backup/BACKUP_COMPLETE";
    EXPECT_NE(cio_.log->Contents().find("file " + key + " is skipped: invalid backup record"), std::string::npos)
        << cio_.log->Contents();

    Backup b = *ParseBackupComplete(hostileDoc(c.backupPath, c.db));
    store_.ClearRequests();
    for (bool full : {false, true}) {
      Status st = repo.Validate(Context::Background(), {.Backup = b, .Full = full});
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().What().starts_with("invalid backup record ")) << st.error().What();
    }
    cache.Add(repo.ID(), b);
    Status st = repo.Delete(Context::Background(), b);
    ASSERT_FALSE(st) << "deleted";
    EXPECT_TRUE(st.error().What().starts_with("invalid backup record ")) << st.error().What();
    EXPECT_EQ(store_.Requests(), std::vector<std::string>{}) << "requests were sent";
    // Its listed document stays: nothing was deleted.
    EXPECT_TRUE(store_.Has("ctr", "pre/" + key));
  }
  expectVictimsUntouched();
}

// A record whose names are plain but lead to other keys than the ones it
// was read from would have a deletion remove another backup's objects and
// leave its own document, so that it is listed again: it is no backup.
TEST_F(HostileRecordsTest, ARecordThatNamesAnotherPlaceIsLeftOutOfTheListing) {
  struct Case {
    std::string label, key, backupPath, db;
  } cases[] = {
      {"another database", "N/x.backup/BACKUP_COMPLETE", "ctr/pre/N/", "other"},
      {"another backup name", "M/db.backup/BACKUP_COMPLETE", "ctr/pre/Other/", "db"},
  };
  for (const auto& c : cases) store_.Put("ctr", "pre/" + c.key, hostileDoc(c.backupPath, c.db));
  BackupCache cache;
  Repository repo = NewRepository(backend_, cache);
  cio_.io.SetVerbosity(1);
  auto listed = repo.ListFromBackend(Context::Background(), cio_.io);
  ASSERT_TRUE(listed) << listed.error().What();
  EXPECT_TRUE(listed->empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NE(cio_.log->Contents().find("file " + c.key + " is skipped: "), std::string::npos) << cio_.log->Contents();
  }
  // Asked for by name, the record read is not the backup asked for.
  auto got = repo.Get(Context::Background(), "N", "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(),
            "unable to get \"N\": file N/x.backup/BACKUP_COMPLETE describes backup \"N\" of database \"other\"");
  EXPECT_TRUE(cache.Added().empty());
}

// A record claiming many more partitions than were written: the deletion
// asks the store only about what one listing of the backup's directory
// showed, and deletes every object of the layout that is there.
TEST_F(HostileRecordsTest, TheDeletionWalksOnlyWhatTheStoreHolds) {
  const std::string dir = "pre/N/db.backup/";
  const std::vector<std::string> present = {"BACKUP_COMPLETE", "db",       "db_0", "db_0_columns0.tar",
                                            "db_0_columns1.tar", "db_1", "db_40"};
  // Not the layout's, or after a gap in the columnstore files: kept.
  const std::vector<std::string> kept = {"db_0_columns3.tar", "db_007", "db_1x", "notes"};
  for (const auto& n : present) store_.Put("ctr", dir + n, "x");
  for (const auto& n : kept) store_.Put("ctr", dir + n, "x");
  store_.Put("ctr", dir + "BACKUP_COMPLETE", hostileDoc("ctr/pre/N/", "db", 64));

  BackupCache cache;
  Repository repo = NewRepository(backend_, cache);
  Backup b = *ParseBackupComplete(hostileDoc("ctr/pre/N/", "db", 64));
  cache.Add(repo.ID(), b);
  store_.ClearRequests();
  Status st = repo.Delete(Context::Background(), b);
  ASSERT_TRUE(st) << st.error().What();
  for (const auto& n : present) EXPECT_FALSE(store_.Has("ctr", dir + n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(store_.Has("ctr", dir + n)) << n;
  // Every object request names an object that was there.
  std::set<std::string> there;
  for (const auto& n : present) there.insert("/ctr/" + dir + n);
  for (const std::string& r : store_.Requests()) {
    if (r.starts_with("GET /ctr") && r.size() == std::string("GET /ctr").size()) continue;  // the listing
    const std::string path = r.substr(r.find(' ') + 1);
    EXPECT_TRUE(there.contains(path)) << r;
  }
}

// The statement names the backup's location as the repository's path
// joined with the name, which cleaning would resolve: a dot element in it
// is refused before a statement is made.
TEST_F(HostileRecordsTest, TheStatementsLocationStaysBelowTheRepository) {
  struct Case {
    std::string name;
    bool refused;
  } cases[] = {
      {"nightly", false},        {"N/db.backup", false}, {"..", true},     {"N/../../x", true},
      {".", true},               {"", true},             {"N//db", true},  {"N/a\\b", true},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sql = GenQuery(*backend_, {.BackupName = c.name, .DatabaseName = "db", .Type = QueryType::Restore});
    if (!c.refused) {
      ASSERT_TRUE(sql) << sql.error().What();
      EXPECT_NE(sql->find("\"ctr/pre/" + c.name + "\""), std::string::npos) << *sql;
      continue;
    }
    ASSERT_FALSE(sql) << *sql;
    EXPECT_EQ(sql.error().What(), "the backup location " + Quote(c.name) + " cannot be named below the repository");
  }
}

}  // namespace
}  // namespace rigkit::backup::repository
