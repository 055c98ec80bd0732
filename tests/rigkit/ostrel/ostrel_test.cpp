/*
 * Exercises the lookup and download of a server release. A release string is split into channel
 * and tag, the matching JSON index document is fetched over HTTPS, the package for the host's
 * package manager is picked from it, and the file is downloaded and checked against its checksum.
 * The parsing tests stand alone; the network tests share a fixture that starts a local release
 * service, points the client at it through environment variables and gives each test an empty
 * download directory. A test publishes an index first, then resolves or downloads. Because the
 * environment belongs to the whole process, these tests cannot share it with parallel ones.
 */
#include "rigkit/ostrel/ostrel.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "io/manager.h"
#include "io/streams.h"
#include "release_service.h"
#include "support/ssh_hosts.h"
#include "support/test_certs.h"
#include "util/file_system.h"

namespace rigkit::ostrel {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseService;

// Only the first colon separates channel from tag, so "dev:7.0:15" yields channel "dev" and tag
// "7.0:15". Without a colon the whole text is the tag and the channel is production. An explicitly
// empty channel stays empty in the field and becomes production only in String().
TEST(ReleaseSpecTest, ChannelAndTag) {
  struct Case {
    std::string in, channel, tag, text;
  } cases[] = {
      {"7.0.15", "production", "7.0.15", "production:7.0.15"},
      {"dev:latest", "dev", "latest", "dev:latest"},
      {"dev:7.0:15", "dev", "7.0:15", "dev:7.0:15"},
      {":7.0.15", "", "7.0.15", "production:7.0.15"},
      {"", "production", "", "production:"},
  };
  for (const auto& c : cases) {
    ReleaseSpec r;
    ASSERT_TRUE(r.Set(c.in));
    EXPECT_TRUE(r.IsSet());
    EXPECT_EQ(r.Channel, c.channel) << c.in;
    EXPECT_EQ(r.Tag, c.tag) << c.in;
    EXPECT_EQ(r.String(), c.text) << c.in;
  }
  // Unset is not the same as set to empty text: an unset spec prints "production:latest", while
  // Set("") marks the spec as set and prints "production:" with no tag.
  ReleaseSpec unset;
  EXPECT_FALSE(unset.IsSet());
  EXPECT_EQ(unset.String(), "production:latest");
  EXPECT_EQ(unset.Type(), "VERSION");
}

TEST(IndexEntryTest, Keys) {
  // Key case is ignored, so "PATH" and "sha256sum" still fill Path and Sha256Sum, and unknown keys
  // such as "extra" and "Other" are skipped at both levels.
  auto e = ParseIndexEntry(R"({"releaseID":"r1","version":"7.0.15","commit":"abc","extra":[1],
      "packages":{"dravin-server-deb":{"PATH":"p/a.deb","sha256sum":"00","Other":1}}})");
  ASSERT_TRUE(e) << e.error().What();
  EXPECT_EQ(e->Version, "7.0.15");
  EXPECT_EQ(e->Commit, "abc");
  EXPECT_EQ(e->Packages.at("dravin-server-deb").Path, "p/a.deb");
  EXPECT_EQ(e->Packages.at("dravin-server-deb").Sha256Sum, "00");
  // No key is mandatory at this stage; an index without the wanted package is reported only when a
  // release is resolved.
  EXPECT_TRUE(ParseIndexEntry("{}"));
  // A known key with a value of the wrong type rejects the whole document, even one nested inside
  // a package entry.
  for (const char* bad : {"not json", "[]", R"({"version":7})", R"({"packages":{"x":{"Path":1}}})"}) {
    EXPECT_FALSE(ParseIndexEntry(bad)) << bad;
  }
}

// The client against the local HTTPS stand-in, trusted through SSL_CERT_FILE.
class OstrelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = testing::EnsureTestCerts();
    ASSERT_TRUE(certs) << certs.error().What();
    ca = certs->ca;
    otherCA = certs->other_ca;
    auto s = ReleaseService::Start();
    ASSERT_TRUE(s) << s.error().What();
    service = std::move(*s);
    setenv("DRAVIN_RELEASE_URL", service->BaseURL().c_str(), 1);
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    // The process ID keeps concurrent runs of the test binary apart. temp_directory_path() reads
    // TMPDIR itself, so this relies on TearDown having unset the value that the previous test
    // left.
    tmp = fs::temp_directory_path() / ("rigkit-ostrel-" + std::to_string(getpid()));
    fs::create_directories(tmp / "dl");
    setenv("TMPDIR", (tmp / "dl").c_str(), 1);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is hashed below.
    std::ofstream(tmp / "pkg.deb", std::ios::binary) << std::string(300000, 'p');
    // sha256 of 300000 'p' bytes, computed once by the service's own file.
    sum = sha256Hex(tmp / "pkg.deb");
    service->SetFile("packages/pkg.deb", (tmp / "pkg.deb").string());
    io = std::make_shared<io::Manager>(std::make_shared<io::StringReader>(""), std::make_shared<io::BufferWriter>(),
                                       log);
    io->SetVerbosity(3);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    // The URL is overwritten and not unset, so code that runs later in this process asks a
    // closed-off loopback address and not the stopped service.
    setenv("DRAVIN_RELEASE_URL", "https://127.0.0.1:9", 1);
    unsetenv("TMPDIR");
    // The service hands out pkg.deb from tmp, so it goes before the directory is deleted.
    service.reset();
    fs::remove_all(tmp);
  }
  // The tool prints 64 hex digits followed by the file name, and only the digits are kept. If it
  // cannot be run the result is empty.
  static std::string sha256Hex(const fs::path& p) {
    auto out = testing::RunLocal("/usr/bin/sha256sum", {p.string()});
    return out ? out->substr(0, 64) : "";
  }
  // Publishes an index with a single package. The checksum is pasted in unaltered, which lets
  // tests publish wrong or malformed ones, and the default key is the one Dpkg looks up, so a
  // lookup for RPM finds nothing.
  void Index(const std::string& channel, const std::string& tag, const std::string& checksum,
             const std::string& key = "dravin-server-deb") {
    service->SetIndex(channel, tag,
                      R"({"version":"7.0.15","commit":"0123456789abcdef","packages":{")" + key +
                          R"(":{"Path":"packages/pkg.deb","Sha256Sum":")" + checksum + R"("}}})");
  }
  // Counts the direct entries of the directory TMPDIR points to; zero means no partial or rejected
  // download stayed behind.
  size_t Leftovers() { return static_cast<size_t>(std::distance(fs::directory_iterator(tmp / "dl"), {})); }
  Result<DownloadedFile> Download(const std::string& release, const Context& ctx = Context::Background()) {
    return DownloadServer(ctx, *io, osfs, release, system::pkg::Dpkg(), util::DefaultDownloader);
  }

  std::unique_ptr<ReleaseService> service;
  std::string ca, otherCA, sum;
  fs::path tmp;
  std::shared_ptr<io::BufferWriter> log = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::Manager> io;
  util::OsFileSystem osfs;
};

TEST_F(OstrelTest, ResolveServerVersion) {
  Index("production", "latest", sum);
  ReleaseSpec unset;
  auto spec = ResolveServerVersion(Context::Background(), util::DefaultDownloader, unset.String(),
                                   system::pkg::Dpkg());
  ASSERT_TRUE(spec) << spec.error().What();
  EXPECT_EQ(spec->Name, "dravin-server-deb");
  EXPECT_EQ(spec->Version, "7.0.15");
  EXPECT_EQ(spec->CommitHash, "0123456789abcdef");
  EXPECT_EQ(spec->Channel, "production");
  // The full request list is compared, so resolving costs exactly one index request and no package
  // request. It has to be checked before the second lookup adds another path.
  EXPECT_EQ(service->Paths(), std::vector<std::string>{"production/index/dravinserver/latest.json"});

  auto missing = ResolveServerVersion(Context::Background(), util::DefaultDownloader, "production:latest",
                                      system::pkg::RPM());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "version production:latest has no release for package manager RPM");
}

// Each case runs through both entry points because their wording differs: "dravin-server" against
// "dravinserver", and "JSON" against "json". The cases cover an absent index, an unparsable one
// and one without the wanted package.
TEST_F(OstrelTest, Failures) {
  service->SetIndex("dev", "broken", "this is not JSON");
  Index("dev", "no-rpm", sum);
  struct Case {
    std::string release;
    system::pkg::TypePtr type;
    std::string resolveStart, downloadStart;
  } cases[] = {
      {"dev:missing", system::pkg::Dpkg(),
       "A network error occurred while retrieving package metadata for dravin-server (dev:missing).  Please check "
       "that this machine can connect to " + service->BaseURL(),
       "A network error occurred while retrieving package metadata for dravinserver (dev:missing)."},
      {"dev:broken", system::pkg::Dpkg(), "failed to parse JSON: ", "failed to parse json: "},
      {"dev:no-rpm", system::pkg::RPM(), "version dev:no-rpm has no release for package manager RPM",
       "version dev:no-rpm has no release for package manager RPM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    auto r = ResolveServerVersion(Context::Background(), util::DefaultDownloader, c.release, c.type);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with(c.resolveStart)) << r.error().What();
    auto d = DownloadServer(Context::Background(), *io, osfs, c.release, c.type, util::DefaultDownloader);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().What().starts_with(c.downloadStart)) << d.error().What();
    EXPECT_EQ(Leftovers(), 0u);
  }
  // An HTTP error status takes the network error path too; the long message must still end with
  // the exact URL and status that caused it.
  auto notFound = ResolveServerVersion(Context::Background(), util::DefaultDownloader, "dev:missing",
                                       system::pkg::Dpkg());
  EXPECT_TRUE(notFound.error().What().ends_with(": failed to read " + service->BaseURL() +
                                                "/dev/index/dravinserver/missing.json: 404 Not Found"))
      << notFound.error().What();
  // Nothing was downloaded: only index documents were asked for.
  for (const auto& p : service->Paths()) EXPECT_TRUE(p.find("/index/") != std::string::npos) << p;
}

TEST_F(OstrelTest, DownloadChecksTheChecksum) {
  // The index carries the digest in upper case to show that letter case does not matter in the
  // comparison. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  std::string upper = sum;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Index("production", "7.0.15", upper);
  auto got = Download("7.0.15");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(fs::file_size(got->Path), 300000u);
  EXPECT_EQ(fs::status(got->Path).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_TRUE(fs::path(got->Path).filename().string().starts_with("dravin-server-deb"));
  got->Cleanup();
  EXPECT_FALSE(fs::exists(got->Path));
  // The file is already gone, so a second Cleanup logs the failed removal and carries on. Path
  // keeps its value after the first call, which is why it can still be searched for.
  got->Cleanup();
  EXPECT_NE(log->Contents().find("failed to remove downloaded file: " + got->Path), std::string::npos);

  // Sixty-four zeros are well-formed hex, so this case fails at the comparison, whereas "zz" below
  // fails while being decoded.
  std::string wrong(64, '0');
  Index("production", "wrong", wrong);
  auto bad = Download("wrong");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "failed checksum validation: expected " + wrong);
  Index("production", "nothex", "zz");
  auto nothex = Download("nothex");
  ASSERT_FALSE(nothex);
  EXPECT_TRUE(nothex.error().What().starts_with("encoding/hex: invalid byte")) << nothex.error().What();
  EXPECT_EQ(Leftovers(), 0u);
}

TEST_F(OstrelTest, BrokenAndInterruptedTransfersLeaveNoFile) {
  Index("production", "7.0.15", sum);
  // Registering the same path again replaces how it is delivered; the index published above stays
  // valid.
  service->SetFile("packages/pkg.deb", (tmp / "pkg.deb").string(), ReleaseService::Delivery::BreakOff);
  auto broken = Download("7.0.15");
  ASSERT_FALSE(broken);
  EXPECT_EQ(Leftovers(), 0u);

  service->SetFile("packages/pkg.deb", (tmp / "pkg.deb").string(), ReleaseService::Delivery::Stall);
  Context ctx = Context::Background();
  auto [cctx, cancel] = WithCancel(ctx);
  // Download blocks this thread, so the cancellation has to come from another one, 300 ms into the
  // stalled transfer.
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto interrupted = Download("7.0.15", cctx);
  // Joined before the assertion, since ASSERT returns early on failure and destroying a joinable
  // thread terminates the process.
  stopper.join();
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(Leftovers(), 0u);
}

TEST_F(OstrelTest, UntrustedAuthorityIsRefused) {
  Index("production", "latest", sum);
  // Swapping the trusted authority after SetUp makes the TLS handshake fail, so the service counts
  // no request at all. TearDown unsets the variable again.
  setenv("SSL_CERT_FILE", otherCA.c_str(), 1);
  auto r = ResolveServerVersion(Context::Background(), util::DefaultDownloader, "production:latest",
                                system::pkg::Dpkg());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("A network error occurred")) << r.error().What();
  EXPECT_EQ(service->Requests(), 0);
}

}  // namespace
}  // namespace rigkit::ostrel
