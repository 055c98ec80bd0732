// The shapes of the files the suite keeps, each written and read back
// through the versioned envelope.
#include <gtest/gtest.h>

#include "util/hcl/hcl.h"
#include "util/versioned_file.h"

namespace rigkit::util {
namespace {

using hcl::Omit;

// One HclMap serves both directions: the mapper M decides whether the fields are written or
// filled, and the order of the calls is the order in the text. Self is a template parameter so
// that the same body can take a const record or a mutable one. The defaulted comparison lets the
// tests compare whole records.
struct Ssh {
  std::string User, Host;
  int64_t Port = 0;
  std::string PrivateKey;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("user", r.User);
    m.Attr("host", r.Host);
    m.Attr("port", r.Port);
    m.Attr("privateKey", r.PrivateKey);
  }
  bool operator==(const Ssh&) const = default;
};

struct Host {
  std::string Hostname;
  bool Localhost = false;
  // Presence is a value of its own: nullopt leaves the ssh block out, while an Ssh with blank
  // fields still writes one.
  std::optional<Ssh> SSH;
  std::string DravinctlPath, DravinctlConfigPath, TarInstallDir, TarInstallState;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("hostname", r.Hostname);
    m.Attr("localhost", r.Localhost);
    m.Block("ssh", r.SSH);
    // Omitted when empty, so a host without these paths has no such lines and reads back with
    // empty strings. hostname and localhost carry no flag and are written even when empty or
    // false.
    m.Attr("dravinctlPath", r.DravinctlPath, Omit::kIfEmpty);
    m.Attr("dravinctlConfigPath", r.DravinctlConfigPath, Omit::kIfEmpty);
    m.Attr("tarInstallDir", r.TarInstallDir, Omit::kIfEmpty);
    m.Attr("tarInstallState", r.TarInstallState, Omit::kIfEmpty);
  }
  bool operator==(const Host&) const = default;
};

// HclRecord takes the record's own type as its argument, and the versioned envelope works through
// these overrides. VersionNumber ends up as the "version = 1" line ahead of the mapped content.
// With 1 as the only version defined here, MigrateFrom has nothing to convert and just succeeds.
struct State : HclRecord<State> {
  std::vector<Host> Hosts;
  std::string Secure;
  int VersionNumber() const override { return 1; }
  Status MigrateFrom(const Version&) override { return Ok(); }
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Blocks("host", r.Hosts);
    m.Attr("secure", r.Secure);
  }
};

struct CacheNode {
  std::string DravinID, Hostname;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("dravinid", r.DravinID);
    m.Attr("hostname", r.Hostname);
  }
  bool operator==(const CacheNode&) const = default;
};

struct Cache : HclRecord<Cache> {
  std::string MasterID;
  std::vector<CacheNode> Nodes;
  int VersionNumber() const override { return 1; }
  Status MigrateFrom(const Version&) override { return Ok(); }
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("masterid", r.MasterID);
    m.Blocks("node", r.Nodes);
  }
};

struct Package {
  std::string Path;
  bool Current = false;
  // Inside Package this member hides the Status type, so a method added here would have to write
  // util::Status.
  std::string Status;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("path", r.Path);
    m.Attr("current", r.Current, Omit::kIfEmpty);
    m.Attr("status", r.Status, Omit::kIfEmpty);
  }
  bool operator==(const Package&) const = default;
};

struct Packages : HclRecord<Packages> {
  std::vector<Package> Entries;
  int VersionNumber() const override { return 1; }
  Status MigrateFrom(const Version&) override { return Ok(); }
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Blocks("package", r.Entries);
  }
};

// No attribute is marked for omission, so writing this record would list all seven, while reading
// accepts a subset and leaves the others at their defaults.
struct Config : HclRecord<Config> {
  std::string StateFile, CacheFile, BackupCacheFile, RuntimeDir, User;
  int64_t Parallelism = 0, MaxSSHSessionsPerHost = 0;
  int VersionNumber() const override { return 1; }
  Status MigrateFrom(const Version&) override { return Ok(); }
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("state", r.StateFile);
    m.Attr("cache", r.CacheFile);
    m.Attr("backupCache", r.BackupCacheFile);
    m.Attr("runtimeDir", r.RuntimeDir);
    m.Attr("user", r.User);
    m.Attr("parallelism", r.Parallelism);
    m.Attr("maxSSHSessionsPerHost", r.MaxSSHSessionsPerHost);
  }
};

template <class R>
VersionedFile Define() {
  return DefineVersionedFile({[] { return std::make_unique<R>(); }});
}

// Writes the record through the envelope, reads the bytes back and returns a copy of what was
// read. text, when given, receives the written form so that a test can also compare the layout.
template <class R>
R RoundTrip(const R& rec, std::string* text = nullptr) {
  static const VersionedFile file = Define<R>();
  auto bytes = file.Marshal(rec);
  EXPECT_TRUE(bytes) << bytes.error().What();
  if (text != nullptr) *text = *bytes;
  auto back = file.Unmarshal(*bytes);
  EXPECT_TRUE(back) << back.error().What() << "\n" << *bytes;
  return *RecordAs<R>(*back);
}

TEST(FileFormsTest, StateFileWithHostBlocks) {
  State st;
  st.Secure = "3q2+7wAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  st.Hosts.push_back({"mgmt", true, std::nullopt, "", "", "", ""});
  st.Hosts.push_back({"db-1", false, Ssh{"ops", "10.0.0.5", 2222, "/home/ops/.ssh/id ed25519"},
                      "/opt/dravin/bin/dravinctl", "/etc/dravin/dravinctl.hcl", "/opt/dravin", "/opt/dravin/packages.hcl"});
  st.Hosts.push_back({"db-2", false, std::nullopt, "", "", "", ""});
  // A name with UTF-8, quotes and ${x}, which HCL would take as a template, has to survive
  // escaping. Its ssh block is kept although user and key are empty and port is 0.
  st.Hosts.push_back({"h\xC3\xB6st \"quoted\" ${x}", false, Ssh{"", "h", 0, ""}, "", "", "", ""});
  std::string text;
  State back = RoundTrip(st, &text);
  EXPECT_EQ(back.Hosts, st.Hosts);
  EXPECT_EQ(back.Secure, st.Secure);
  // A remote host without credentials holds only its hostname and locality.
  EXPECT_NE(text.find("host {\n  hostname  = \"db-2\"\n  localhost = false\n}\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("version = 1\n\n", 0), 0u);
  EXPECT_EQ(RoundTrip(State{}).Hosts.size(), 0u);
}

TEST(FileFormsTest, NodeCacheAndPackageDatabase) {
  Cache c;
  c.MasterID = "AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12";
  c.Nodes = {{"AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12", "db-1"}, {"FF00", "db-2"}};
  Cache cb = RoundTrip(c);
  EXPECT_EQ(cb.MasterID, c.MasterID);
  EXPECT_EQ(cb.Nodes, c.Nodes);
  EXPECT_EQ(RoundTrip(Cache{}).MasterID, "");

  Packages p;
  // Each entry lacks one optional attribute: the first has no status and the second is not
  // current, so neither line appears in the text below.
  p.Entries = {{"dravin-server-8.1.2", true, ""}, {"/abs/dravin-server-8.0.1", false, "removing"}};
  std::string text;
  EXPECT_EQ(RoundTrip(p, &text).Entries, p.Entries);
  EXPECT_EQ(text,
            "version = 1\n\n"
            "package {\n  path    = \"dravin-server-8.1.2\"\n  current = true\n}\n\n"
            "package {\n  path   = \"/abs/dravin-server-8.0.1\"\n  status = \"removing\"\n}\n");
  // The database read over a terminal on a host comes back with CRLF.
  std::string crlf;
  for (char ch : text) {
    // Turns each line end into CRLF; the reader must give the same entries as for plain newlines.
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  static const VersionedFile file = Define<Packages>();
  auto back = file.Unmarshal(crlf);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(RecordAs<Packages>(*back)->Entries, p.Entries);
}

TEST(FileFormsTest, OperatorWrittenConfiguration) {
  static const VersionedFile file = Define<Config>();
  // Covers what a hand-written file may hold: three comment styles, blank lines, CRLF ends and
  // uneven alignment. The values must come out without the trailing comments or carriage returns.
  auto rec = file.Unmarshal(
      "# Rigkit configuration for the lab cluster\r\n"
      "\r\n"
      "version = 1\r\n"
      "\r\n"
      "state   = \"state/rigkit-state.hcl\"  # relative to this file\r\n"
      "cache   = \"/var/cache/rigkit/rigkit-cache.hcl\"\r\n"
      "\r\n"
      "/*\r\n"
      "  Keep parallelism low: the lab hosts are small.\r\n"
      "*/\r\n"
      "parallelism           = 4\r\n"
      "maxSSHSessionsPerHost = 12 // sshd MaxSessions is 16\r\n"
      "user = \"ops\"\r\n");
  ASSERT_TRUE(rec) << rec.error().What();
  Config* cfg = RecordAs<Config>(*rec);
  EXPECT_EQ(cfg->StateFile, "state/rigkit-state.hcl");
  EXPECT_EQ(cfg->CacheFile, "/var/cache/rigkit/rigkit-cache.hcl");
  EXPECT_EQ(cfg->BackupCacheFile, "");
  EXPECT_EQ(cfg->Parallelism, 4);
  EXPECT_EQ(cfg->MaxSSHSessionsPerHost, 12);
  EXPECT_EQ(cfg->User, "ops");
  // The version line alone is a complete file; parallelism keeps its default of 0.
  auto only = file.Unmarshal("version = 1\n");
  ASSERT_TRUE(only);
  EXPECT_EQ(RecordAs<Config>(*only)->Parallelism, 0);
}

}  // namespace
}  // namespace rigkit::util
