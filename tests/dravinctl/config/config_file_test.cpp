/*
 * Checks config decoding, the managed key registry and the text form of the state file. Config
 * cases pass HCL text together with a made-up file path, because the directory of that path is the
 * base for relative entries. The state case marshals a record, compares the exact text and
 * unmarshals it again, so both directions are pinned to one layout.
 */
#include "dravinctl/config/config_file.h"

#include <gtest/gtest.h>

#include "dravinctl/config/keys.h"
#include "dravinctl/config/state_file.h"

namespace rigkit::dravinctl::config {
namespace {

// The file that the tar installation writes when a host has none.
constexpr const char* kMinimal = "\nversion = 1\ndefaultInstallDir = \"nodes\"\nnodeMetadataFile = \"nodes/nodes.hcl\"\n";

TEST(LoadConfigFileFromBytesTest, ResolvesRelativePathsAgainstTheFilesDirectory) {
  // The directory of the path argument, /var/lib/x, goes in front of "nodes" to give
  // /var/lib/x/nodes. Keys absent from the document keep empty or false values.
  auto cfg = LoadConfigFileFromBytes(kMinimal, "/var/lib/x/dravinctl.hcl");
  ASSERT_TRUE(cfg) << cfg.error().What();
  EXPECT_EQ(cfg->DefaultInstallDir, "/var/lib/x/nodes");
  EXPECT_EQ(cfg->NodeMetadataFile, "/var/lib/x/nodes/nodes.hcl");
  EXPECT_EQ(cfg->SslCaFile, "");
  EXPECT_EQ(cfg->User, "");
  EXPECT_FALSE(cfg->StderrLogging);
}

TEST(LoadConfigFileFromBytesTest, EachPathKind) {
  struct Case {
    const char* name;
    std::string doc;
    std::string path;
    std::string wantCa;
  };
  // Only non-empty relative values change: an empty value must not turn into the directory itself,
  // and "../certs/ca.pem" under /var/lib/x collapses to /var/lib/certs/ca.pem. With the bare name
  // dravinctl.hcl there is no directory to prepend, so the result stays ca.pem.
  const Case cases[] = {
      {"absolute stays", "sslCaFile = \"/etc/ssl/ca.pem\"\n", "/var/lib/x/dravinctl.hcl", "/etc/ssl/ca.pem"},
      {"empty stays empty", "sslCaFile = \"\"\n", "/var/lib/x/dravinctl.hcl", ""},
      {"dot slash is cleaned", "sslCaFile = \"./ca.pem\"\n", "/var/lib/x/dravinctl.hcl", "/var/lib/x/ca.pem"},
      {"parent directory", "sslCaFile = \"../certs/ca.pem\"\n", "/var/lib/x/dravinctl.hcl", "/var/lib/certs/ca.pem"},
      {"relative file path", "sslCaFile = \"ca.pem\"\n", "conf/dravinctl.hcl", "conf/ca.pem"},
      {"bare file name", "sslCaFile = \"ca.pem\"\n", "dravinctl.hcl", "ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadConfigFileFromBytes(c.doc, c.path);
    ASSERT_TRUE(cfg) << cfg.error().What();
    EXPECT_EQ(cfg->SslCaFile, c.wantCa);
  }
}

TEST(LoadConfigFileFromBytesTest, OtherKeysAsWrittenAndNoVersionLine) {
  // CRLF line endings, a comment, a missing version and an unknown key are accepted together;
  // somethingNewer is ignored rather than rejected.
  auto cfg = LoadConfigFileFromBytes(
      "# no version line: read as version 1\r\n"
      "user = \"dravin\"\r\n"
      "dravinStderrLogging = true\r\n"
      "defaultInstallDir = \"/data/nodes\"\r\n"
      "somethingNewer = 1\r\n",
      "/etc/dravin/dravinctl.hcl");
  ASSERT_TRUE(cfg) << cfg.error().What();
  EXPECT_EQ(cfg->User, "dravin");
  EXPECT_TRUE(cfg->StderrLogging);
  EXPECT_EQ(cfg->DefaultInstallDir, "/data/nodes");
  EXPECT_EQ(cfg->NodeMetadataFile, "");
}

TEST(LoadConfigFileFromBytesTest, DecodingErrors) {
  // Columns count from 1: "user = " fills seven, so the newline sits at 8. In the second document
  // the value starts at 23, after a 19-character name and " = ".
  auto bad = LoadConfigFileFromBytes("user = \n", "/x/dravinctl.hcl");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid HCL: line 1, column 8: expected a value, found newline");
  auto wrong = LoadConfigFileFromBytes("dravinStderrLogging = \"yes\"\n", "/x/dravinctl.hcl");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().What(), "line 1, column 23: attribute \"dravinStderrLogging\": expected bool, found string");
}

TEST(KeysTest, RegistryAndTags) {
  EXPECT_TRUE(PidFile.Tags.Has(2));
  EXPECT_TRUE(PidFile.Tags.Has(4));
  EXPECT_FALSE(PidFile.Tags.Has(1));
  for (KeyTag t = 0; t <= 6; ++t) EXPECT_FALSE(Port.Tags.Has(t)) << t;
  struct Want {
    const Key& key;
    const char* name;
    const char* def;
  };
  const Want wants[] = {
      {AuditlogsDir, "auditlogsdir", "auditlogs"}, {PlancacheDir, "plancachedir", "plancache"},
      {DataDir, "datadir", "data"},                {Port, "port", "3306"},
      {TracelogsDir, "tracelogsdir", "tracelogs"}, {PidFile, "pid_file", "dravind.pid"},
      {BindAddress, "bind_address", "0.0.0.0"},
  };
  // Equal sizes catch a key added to the registry without a row here; the count check in the loop
  // catches a missing one.
  EXPECT_EQ(ManagedKeys().size(), std::size(wants));
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.key.Name, w.name);
    EXPECT_EQ(w.key.DefaultValue, w.def);
    ASSERT_EQ(ManagedKeys().count(w.name), 1u);
    // Comparing addresses shows that the registry refers to the named key itself and not to a
    // copy.
    EXPECT_EQ(&ManagedKeys().at(w.name), &w.key);
  }
  EXPECT_TRUE(BindAddress.Tags.Has(5));
  EXPECT_EQ(DataDir.Tags.values, (std::vector<KeyTag>{1, 3}));
}

TEST(StateFileTest, RoundTripWithSealedPasswords) {
  StateFileV1 st;
  st.Secure = "a2V5";
  st.Nodes.push_back({"/var/lib/dravin/n1/dravin.cnf", util::EncryptedBlob{"c2VhbGVk"}, ""});
  st.Nodes.push_back({"/var/lib/dravin/n2/dravin.cnf", util::EncryptedBlob{"b3RoZXI="}, "tx-1"});
  auto text = StateFile().Marshal(st);
  ASSERT_TRUE(text) << text.error().What();
  // The empty marker of the first node is left out, and secure comes after the node blocks
  // although it was set first.
  EXPECT_EQ(*text,
            "version = 1\n\n"
            "node {\n"
            "  dravinConfigPath = \"/var/lib/dravin/n1/dravin.cnf\"\n\n"
            "  password {\n    cipherText = \"c2VhbGVk\"\n  }\n"
            "}\n\n"
            "node {\n"
            "  dravinConfigPath = \"/var/lib/dravin/n2/dravin.cnf\"\n\n"
            "  password {\n    cipherText = \"b3RoZXI=\"\n  }\n\n"
            "  transactionMarker = \"tx-1\"\n"
            "}\n\n"
            "secure = \"a2V5\"\n");
  auto back = StateFile().Unmarshal(*text);
  ASSERT_TRUE(back) << back.error().What();
  StateFileV1* got = util::RecordAs<StateFileV1>(*back);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Nodes, st.Nodes);
  EXPECT_EQ(got->Secure, st.Secure);
}

}  // namespace
}  // namespace rigkit::dravinctl::config
