/*
 * Runs one set of servers for a whole suite of backup tests: a lab of simulated hosts, local S3
 * and Azure stores and a fake GCS. They start once in the suite setup and live in static members,
 * and each test's setup then resets the lab, empties the stores and removes the backup cache file.
 * A test builds a repository location, runs the admin program on it, and checks the result through
 * the store, the cache file or the statements the lab recorded. The store settings exist twice, in
 * this process's environment for the helpers that open stores directly and in AdminEnv for the
 * child process, so both must change together.
 */
#include "e2e/admin/backup_lab.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/cache_file.h"
#include "backup/repository/backend.h"
#include "backup/stores/azure.h"
#include "backup/stores/stores.h"
#include "io/manager.h"
#include "io/streams.h"
#include "support/process_table.h"
#include "support/ssh_hosts.h"
#include "util/commander/commander.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"
#include "world.h"

namespace rigkit::e2e::admin {

namespace {

// Temporary directories of the suite, removed at its end.
std::string makeDir(const std::string& stem) {
  std::string tmpl = "/tmp/" + stem + "-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards. It creates the
  // directory with mode 0700, and the chmod opens it to the other users the lab runs as. An empty
  // result means failure, which SetUpTestSuite checks.
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  ::chmod(tmpl.c_str(), 0777);
  return tmpl;
}

}  // namespace

// Stops at the first failure and keeps its text in setupError_ instead of asserting; SetUp then
// fails each test with that text before it touches members that were never filled.
void BackupSuite::SetUpTestSuite() {
  setupError_.clear();
  backup::stores::InstallStoreClients();
  blind_ = makeDir("rigkit-blind");
  work_ = makeDir("rigkit-backup-e2e");
  if (blind_.empty() || work_.empty()) {
    setupError_ = "mkdtemp failed";
    return;
  }
  testing::SshHostOptions blindHost;
  blindHost.package_view = testing::PackageView{.tmpfs = {blind_}};
  auto lab = AdminLab::CreateWithHostOptions(3, {{2, blindHost}});
  if (!lab) {
    setupError_ = lab.error().What();
    return;
  }
  // lab_ is a raw owning pointer from here on; TearDownTestSuite deletes it.
  lab_ = lab->release();
  auto s3 = testing::S3rver::Start({"bk"});
  if (!s3) {
    setupError_ = "s3rver: " + s3.error().What();
    return;
  }
  s3_ = std::move(*s3);
  auto az = testing::Azurite::Start();
  if (!az) {
    setupError_ = "azurite: " + az.error().What();
    return;
  }
  azure_ = std::move(*az);
  {
    ::setenv("SSL_CERT_FILE", azure_->CAFile().c_str(), 1);
    ::setenv("DRAVIN_AZURE_BLOB_ENDPOINT", azure_->Endpoint().c_str(), 1);
    // AzureSend receives neither an endpoint nor a certificate, so both variables above have to be
    // set before this request. Only 201 (Created) passes: a container that already exists counts
    // as a failure too.
    backup::stores::AzureRequest create{"PUT", "/ctr", {{"restype", "container"}}, {}, {}};
    auto resp = backup::stores::AzureSend(Context::Background(), testing::Azurite::kAccount, testing::Azurite::kKey,
                                          create);
    if (!resp || (*resp)->StatusCode() != 201) {
      setupError_ = "azurite: cannot create the container";
      return;
    }
  }
  gcsKey_ = fakes::GenerateRSAKeyPair();
  gcs_ = std::make_unique<fakes::FakeGCS>(fakes::FakeGCS::Options{gcsKey_.PublicPEM, "", "", ""});
  gcs_->CreateBucket("gbk");
  // The private half of the key goes into this document and the public half went to the fake, so
  // the two must come from the same pair. token_uri points at the fake, which keeps token requests
  // on this machine.
  nlohmann::ordered_json doc = {{"type", "service_account"},
                                {"project_id", "p"},
                                {"private_key_id", "kid1"},
                                {"private_key", gcsKey_.PrivatePEM},
                                {"client_email", "robot@p.iam.gserviceaccount.com"},
                                {"token_uri", gcs_->TokenURL()}};
  gcsDoc_ = work_ + "/gcs-service-account.json";
  // The temporary stream closes at the end of the statement, so the document is complete on disk
  // before anything reads it.
  std::ofstream(gcsDoc_) << doc.dump(2);
  ::chmod(gcsDoc_.c_str(), 0644);
  // The fixtures open the stores from this process, as dravin-admin does.
  ::setenv("AWS_ACCESS_KEY_ID", testing::S3rver::kAccessKey, 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", testing::S3rver::kSecretKey, 1);
  ::setenv("AZURE_STORAGE_ACCOUNT", testing::Azurite::kAccount, 1);
  ::setenv("AZURE_STORAGE_KEY", testing::Azurite::kKey, 1);
  ::setenv("DRAVIN_GCS_ENDPOINT", gcs_->Endpoint().c_str(), 1);
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", gcsDoc_.c_str(), 1);
}

// The directories go last, after the lab and the stores that may still use files in them. The
// empty-path checks cover a setup that ended in makeDir, and the error code keeps a failed removal
// from throwing.
void BackupSuite::TearDownTestSuite() {
  delete lab_;
  lab_ = nullptr;
  gcs_.reset();
  azure_.reset();
  s3_.reset();
  std::error_code ec;
  if (!work_.empty()) std::filesystem::remove_all(work_, ec);
  if (!blind_.empty()) std::filesystem::remove_all(blind_, ec);
}

void BackupSuite::SetUp() {
  ASSERT_TRUE(setupError_.empty()) << setupError_;
  auto renewed = lab_->Renew();
  ASSERT_TRUE(renewed) << renewed.error().What();
  auto ids = lab_->Reset(StandardCluster());
  ASSERT_TRUE(ids) << ids.error().What();
  ids_ = *ids;
  // The simulated server runs as the login user: it reads a copy of the
  // test authority that the user may read.
  const std::string ca = work_ + "/azurite-ca.pem";
  std::error_code copyErr;
  // work_ lasts for the whole suite, so from the second test on the copy already exists and has to
  // be overwritten.
  std::filesystem::copy_file(azure_->CAFile(), ca, std::filesystem::copy_options::overwrite_existing, copyErr);
  ::chmod(ca.c_str(), 0644);
  const std::string azureEndpoint = azure_->Endpoint(), gcsEndpoint = gcs_->Endpoint();
  const std::string doc = gcsDoc_;
  ASSERT_TRUE(lab_->World().Update([&](testing::sim::World& w) -> Status {
    w.cluster.catalogueOnLeaves = true;
    w.sql.clear();
    w.backupLog.clear();
    // The keys are the bucket and container names that the location builders below use. An S3
    // location carries its endpoint in the query, so its env is empty; Azure and GS locations
    // carry none and need it here.
    w.backupStores = {
        {"bk", {.kind = "s3", .env = {}, .discard = false}},
        {"ctr", {.kind = "azure", .env = {{"DRAVIN_AZURE_BLOB_ENDPOINT", azureEndpoint}, {"SSL_CERT_FILE", ca}}}},
        {"gbk", {.kind = "gs", .env = {{"DRAVIN_GCS_ENDPOINT", gcsEndpoint}, {"GOOGLE_APPLICATION_CREDENTIALS", doc}}}},
        {"void", {.kind = "s3", .env = {}, .discard = true}},
    };
    return Ok();
  }));
  SetDatabases({{"sales", 4}, {"orders", 3}});
  // Refusals go before the stores are emptied: one left by an earlier test could make EmptyStores
  // fail to delete that object.
  gcs_->ClearRefusals();
  EmptyStores();
  std::error_code ec;
  std::filesystem::remove(BackupCacheFile(), ec);
}

void BackupSuite::TearDown() {}

// Replaces the whole list, so the standard sales and orders are gone unless named again.
void BackupSuite::SetDatabases(const std::vector<std::pair<std::string, int64_t>>& dbs) {
  ASSERT_TRUE(lab_->World().Update([&](testing::sim::World& w) -> Status {
    w.cluster.databases.clear();
    for (const auto& [name, parts] : dbs) {
      testing::sim::Database d;
      d.name = name;
      d.partitions = parts;
      w.cluster.databases.push_back(d);
    }
    return Ok();
  }));
}

std::map<std::string, std::string> BackupSuite::AdminEnv() const {
  auto env = lab_->Env();
  env["AWS_ACCESS_KEY_ID"] = testing::S3rver::kAccessKey;
  env["AWS_SECRET_ACCESS_KEY"] = testing::S3rver::kSecretKey;
  env["AZURE_STORAGE_ACCOUNT"] = testing::Azurite::kAccount;
  env["AZURE_STORAGE_KEY"] = testing::Azurite::kKey;
  env["DRAVIN_AZURE_BLOB_ENDPOINT"] = azure_->Endpoint();
  env["SSL_CERT_FILE"] = azure_->CAFile();
  env["DRAVIN_GCS_ENDPOINT"] = gcs_->Endpoint();
  env["GOOGLE_APPLICATION_CREDENTIALS"] = gcsDoc_;
  return env;
}

// Entries in extra are applied last and win over AdminEnv. The input becomes the program's
// standard input, so "n\n" declines a confirmation.
testing::ProcessResult BackupSuite::Admin(const std::vector<std::string>& args,
                                          const std::map<std::string, std::string>& extra,
                                          const std::string& input) const {
  auto env = AdminEnv();
  for (const auto& [k, v] : extra) env[k] = v;
  return testing::RunProcess(AdminPath(), args, {.env = env, .input = input});
}

// Each call wipes the directory, so a test should call this once per name and keep the path. Mode
// 0777 lets the simulated server, which runs as another user, write its backups there.
std::string BackupSuite::FileRepo(const std::string& name) const {
  const std::string dir = work_ + "/" + name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  return dir;
}

std::string BackupSuite::S3Location(const std::string& prefix) const {
  return "s3://bk/" + prefix + "?region=us-east-1&endpoint_url=" + s3_->Endpoint();
}
std::string BackupSuite::AzureLocation(const std::string& prefix) const { return "azure://ctr/" + prefix; }
std::string BackupSuite::GSLocation(const std::string& prefix) const { return "gs://gbk/" + prefix; }

// Returns null after recording a non-fatal failure, so callers must assert on the result before
// using it.
std::unique_ptr<backup::repository::Bucket> BackupSuite::OpenRepository(const std::string& location) const {
  auto io = io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                           std::make_shared<io::BufferWriter>());
  auto backend = backup::repository::NewBackend(Context::Background(), location, *io);
  EXPECT_TRUE(backend) << backend.error().What();
  if (!backend) return nullptr;
  auto bucket = (*backend)->PrefixedBucket(Context::Background());
  EXPECT_TRUE(bucket) << bucket.error().What();
  if (!bucket) return nullptr;
  return std::move(*bucket);
}

void BackupSuite::EmptyStores() const {
  for (const std::string& location : {S3Location(""), AzureLocation(""), GSLocation("")}) {
    SCOPED_TRACE(location);
    auto bucket = OpenRepository(location);
    ASSERT_TRUE(bucket);
    // The keys are collected first and deleted afterwards, so that the listing is not changed
    // while it is being read.
    std::vector<std::string> keys;
    auto listed = bucket->List(Context::Background(), {});
    ASSERT_TRUE(listed) << listed.error().What();
    for (;;) {
      // There are two layers here: a failed result is a listing error, while a successful but
      // empty one marks the end.
      auto e = (*listed)->Next();
      ASSERT_TRUE(e) << e.error().What();
      if (!*e) break;
      if (!(*e)->IsDir) keys.push_back((*e)->Key);
    }
    for (const auto& key : keys) {
      auto st = bucket->Delete(Context::Background(), key);
      ASSERT_TRUE(st) << key << ": " << st.error().What();
    }
    (void)bucket->Close();
  }
}

// Works on the store directly and leaves the cache file alone, so a backup can stay cached while
// one of its objects is gone.
void BackupSuite::RemoveObject(const std::string& location, const std::string& key) const {
  auto bucket = OpenRepository(location);
  ASSERT_TRUE(bucket);
  auto st = bucket->Delete(Context::Background(), key);
  EXPECT_TRUE(st) << key << ": " << st.error().What();
  (void)bucket->Close();
}

// Flips the lowest bit of the middle byte, so the size stays the same and only a look at the
// contents can tell. For "reference", 9 / 2 gives index 4 and the text becomes "refesence". A
// second call on the same object restores it; an empty object has no byte to flip and is refused.
void BackupSuite::AlterObject(const std::string& location, const std::string& key) const {
  auto bucket = OpenRepository(location);
  ASSERT_TRUE(bucket);
  auto data = bucket->ReadAll(Context::Background(), key);
  ASSERT_TRUE(data) << key << ": " << data.error().What();
  ASSERT_FALSE(data->empty()) << key;
  (*data)[data->size() / 2] ^= 0x01;
  auto st = bucket->WriteAll(Context::Background(), key, *data, {});
  EXPECT_TRUE(st) << key << ": " << st.error().What();
  (void)bucket->Close();
}

// A repository with nothing cached has no entry in the map, rather than an empty list.
std::map<std::string, std::vector<backup::Backup>> BackupSuite::Cached() const {
  util::OsFileSystem fs;
  auto io = io::NewManager(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                           std::make_shared<io::BufferWriter>());
  std::map<std::string, std::vector<backup::Backup>> out;
  for (const auto& [k, b] : backup::LoadBackupsFromDisk(fs, BackupCacheFile(), *io)) out[k.RepositoryID].push_back(b);
  return out;
}

// Matches by prefix and case: "RESTORE" finds arguments that begin with "RESTORE DATABASE", in the
// order of the recorded calls.
std::vector<std::string> BackupSuite::Statements(const std::string& kind) const {
  std::vector<std::string> out;
  for (const auto& c : lab_->RawCalls()) {
    if (c.subcommand != "query") continue;
    for (const auto& a : c.args) {
      if (a.starts_with(kind + " DATABASE")) out.push_back(a);
    }
  }
  return out;
}

// The condition holds at exactly count statements, not at more. Statements looks at everything
// RawCalls returns, so matching statements from earlier commands that are still recorded there
// count as well.
testing::ProcessResult BackupSuite::InterruptAfter(const std::vector<std::string>& args, const std::string& kind,
                                                   size_t count) const {
  // Well inside the running statement.
  return SignalWhen(
      AdminPath(), args, AdminEnv(), [&] { return Statements(kind).size() == count; }, SIGINT,
      std::chrono::milliseconds(300), "the statements never arrived");
}

std::vector<std::string> BackupSuite::ProcessesMentioning(const std::string& text) {
  std::vector<std::string> out;
  for (auto& p : testing::ProcessLines()) {
    // Leaves out the test process itself, whose own command line could contain the text. The pid
    // in the table is a string, hence the conversion.
    if (p.cmdline.find(text) != std::string::npos && std::to_string(::getpid()) != p.pid) {
      out.push_back(std::move(p.cmdline));
    }
  }
  return out;
}

}  // namespace rigkit::e2e::admin
