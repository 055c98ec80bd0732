/*
 * Tests how a new host is checked against the registered ones, by name, by local host and by SSH
 * host keys. A fake command runner answers ssh-keyscan from a map of host to key text and records
 * each call, so the tests can assert both the verdict and which hosts were scanned. Output goes to
 * in-memory streams, where warnings and status lines are inspected. CheckNewHost takes the first
 * look, and CheckAgain reuses its result on a later state of the registry.
 */
#include "rigkit/system/registration.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "io/manager.h"
#include "support/fake_commander.h"

namespace rigkit::system {
namespace {

using io::output::Format;
using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

// The streams are declared before the manager because members are initialised in that order and
// the manager is built from both.
struct IoHarness {
  IoHarness()
      : out(std::make_shared<io::BufferWriter>()),
        log(std::make_shared<io::BufferWriter>()),
        io(std::make_shared<io::StringReader>(""), out, log) {}
  std::shared_ptr<io::BufferWriter> out;
  std::shared_ptr<io::BufferWriter> log;
  io::Manager io;
};

// Answers ssh-keyscan per "hostname[:port]" key; hosts not listed fail.
FakeCommander::Handler Keyscan(std::map<std::string, std::string> keys) {
  return [keys](const FakeCall& c) -> FakeReply {
    // Code 127 is what a shell returns for a command it cannot find, so a call to any other
    // program fails.
    if (c.program != "ssh-keyscan") return {.code = 127};
    std::string key = c.args.back();
    // Four arguments mean a port was given: "-H -p 2222 db1" becomes the key "db1:2222", while "-H
    // db1" stays "db1".
    if (c.args.size() == 4) key += ":" + c.args.at(2);
    auto it = keys.find(key);
    if (it == keys.end()) return {.err = "connect refused", .code = 1};
    return {.out = it->second};
  };
}

// The registered name is also the SSH address. With port 0 the scan has no -p option, so the key
// in the map is the bare name.
HostPtr Remote(const std::string& name, int port = 0) {
  return NewRemoteHost(name, "", "", "", "", Credentials{.Port = port, .Host = name});
}
HostPtr Tar(const std::string& name, const std::string& dir, const std::string& ctl = "",
            const std::string& cfg = "") {
  // Hosts made here share one SSH address and differ in name, like several installations on one
  // machine. Passing an empty dir gives a host without a tar installation.
  return NewRemoteHost(name, ctl, cfg, dir, "", Credentials{.Host = "machine"});
}

// The first two texts hold the same two keys, in different order and under different hashed names,
// and the second adds a comment and a blank line. The third holds a different key. Equal
// fingerprints are therefore expected for the first two alone.
const std::string kKeysA = "|1|aa= ssh-ed25519 AAAAkeyA\n|1|bb= ssh-rsa AAAAkeyB\n";
const std::string kKeysAReordered = "# db2:22 SSH-2.0\n\n|1|zz= ssh-rsa AAAAkeyB\n|1|yy= ssh-ed25519 AAAAkeyA\n";
const std::string kKeysC = "|1|cc= ssh-ed25519 AAAAkeyC\n";

TEST(GetKeys, SkipsCommentsEmptyAndShortLinesAndSorts) {
  // The third field of a line is the key. "short line" has two fields and is dropped, "extra" is
  // ignored, and duplicates stay: BBB, AAA, AAA comes out as AAA, AAA, BBB.
  EXPECT_EQ(GetKeys("# comment\n\nshort line\n|1|x= ssh-rsa BBB extra\n|1|y= ssh-ed25519 AAA\n|1|z= t AAA\n"),
            (std::vector<std::string>{"AAA", "AAA", "BBB"}));
  EXPECT_TRUE(GetKeys("").empty());
}

TEST(GetHostFingerprint, IndependentOfLineOrderAndHashedNames) {
  FakeCommander fake(Keyscan({{"a", kKeysA}, {"b", kKeysAReordered}, {"c", kKeysC}, {"none", "# x\n\nab cd\n"}}));
  auto ctx = Context::Background();
  auto a = GetHostFingerprint(ctx, fake.Runner(), "a", 0);
  auto b = GetHostFingerprint(ctx, fake.Runner(), "b", 0);
  auto c = GetHostFingerprint(ctx, fake.Runner(), "c", 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  // 64 hexadecimal digits are 256 bits, written in lower case.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The scan itself succeeds here, but its output has no line with three fields. That has to be an
  // error, or hosts without keys would all look alike.
  auto none = GetHostFingerprint(ctx, fake.Runner(), "none", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "host none does not have ssh host keys");
}

TEST(SSHKeyscan, ArgumentsAndFailureText) {
  FakeCommander fake(Keyscan({{"db1", kKeysC}, {"db1:2222", kKeysC}}));
  auto ctx = Context::Background();
  ASSERT_TRUE(SSHKeyscan(ctx, fake.Runner(), "db1", 0));
  ASSERT_TRUE(SSHKeyscan(ctx, fake.Runner(), "db1", 2222));
  auto bad = SSHKeyscan(ctx, fake.Runner(), "db9", 0);
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 makes this a prefix test; the text after the last colon is
  // left open.
  EXPECT_EQ(bad.error().What().rfind("ssh-keyscan against host db9 failed. STDERR: connect refused: ", 0), 0u)
      << bad.error().What();
  // The port stands before the host name: ssh-keyscan reads every later
  // word as a further host.
  EXPECT_EQ(fake.CallLines(), (std::vector<std::string>{"ssh-keyscan -H db1", "ssh-keyscan -H -p 2222 db1",
                                                        "ssh-keyscan -H db9"}));
}

TEST(HostExists, EmptyRegistryScansNothing) {
  IoHarness h;
  FakeCommander fake(Keyscan({}));
  // With nothing to compare against, even the new host is not scanned. CheckAgain has to make up
  // for this when a host has been registered in the meantime.
  EXPECT_TRUE(HostExists(Context::Background(), h.io, fake.Runner(), 4, Remote("db1"), {}));
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(HostExists, LocalAndHostnameClashesFailBeforeAnyScan) {
  IoHarness h;
  FakeCommander fake(Keyscan({}));
  auto ctx = Context::Background();
  HostList reg{Remote("db0"), NewLocalHost("mgmt", "", "", "", "")};
  // The two local hosts have different names and still clash, because a registry may hold one
  // local host.
  auto local = HostExists(ctx, h.io, fake.Runner(), 4, NewLocalHost("other", "", "", "", ""), reg);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().What(), "existing local host found: mgmt");
  auto dup = HostExists(ctx, h.io, fake.Runner(), 4,
                        NewRemoteHost("db0", "", "", "", "", Credentials{.Host = "10.1.1.1"}), reg);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().What(), "duplicate hostname: db0");
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(HostExists, SameKeysRefusedNamingBothHosts) {
  IoHarness h;
  // The keys of db2 are listed under its port, so the match is found only if the registered port
  // is used for the scan. "alias" returns the same keys in another order.
  FakeCommander fake(Keyscan({{"db1", kKeysC}, {"db2:2222", kKeysA}, {"alias", kKeysAReordered}}));
  HostList reg{Remote("db1"), Remote("db2", 2222)};
  auto s = HostExists(Context::Background(), h.io, fake.Runner(), 2, Remote("alias"), reg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(),
            "host alias has the same ssh host keys as db2, rigkit doesn't support registering the same host twice");
  EXPECT_NE(h.out->Contents().find("✘ Host check failed.\n"), std::string::npos) << h.out->Contents();
}

TEST(HostExists, DistinctKeysPassAndUnscannableRegisteredHostIsSkipped) {
  IoHarness h;
  // "down" is not listed, so its scan fails. The check must warn about it and still compare the
  // new host with db1.
  FakeCommander fake(Keyscan({{"db1", kKeysC}, {"new", kKeysA}}));
  HostList reg{Remote("db1"), Remote("down")};
  ASSERT_TRUE(HostExists(Context::Background(), h.io, fake.Runner(), 4, Remote("new"), reg));
  const std::string out = h.out->Contents();
  EXPECT_NE(out.find("failed to calculate unique fingerprint for host down, skipping host-key based uniqueness "
                     "check; please ensure that all registered hosts are unique; error = ssh-keyscan against host "
                     "down failed."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("✓ Successfully performed host check. No duplicate hosts found.\n"), std::string::npos) << out;
}

TEST(HostExists, UnscannableNewHostWarnsInEveryFormatAndPasses) {
  for (Format f : {Format::Human, Format::JSON}) {
    IoHarness h;
    h.io.SetFormat(f);
    FakeCommander fake(Keyscan({{"db1", kKeysC}}));
    std::vector<std::string> jsonWarnings;
    // Receives the warning in JSON format; in human format it stays empty and the text goes to the
    // output stream.
    auto sink = [&jsonWarnings](std::string_view w) { jsonWarnings.emplace_back(w); };
    ASSERT_TRUE(HostExists(Context::Background(), h.io, fake.Runner(), 4, Remote("new"), {Remote("db1")}, sink));
    const std::string prefix = "failed to calculate unique fingerprint for host new, skipping host-key based";
    if (f == Format::Human) {
      EXPECT_NE(h.out->Contents().find(prefix), std::string::npos);
      EXPECT_TRUE(jsonWarnings.empty());
    } else {
      // Standard output stays free for the one JSON document.
      EXPECT_EQ(h.out->Contents(), "");
      ASSERT_EQ(jsonWarnings.size(), 1u);
      EXPECT_EQ(jsonWarnings[0].rfind(prefix, 0), 0u);
    }
    // Only the new host was scanned: the fingerprint stage was skipped.
    EXPECT_EQ(fake.CallLines(), std::vector<std::string>{"ssh-keyscan -H new"});
  }
}

// Without a sink of the caller's, the JSON warning goes to the manager's
// log stream, masked like every other line: a registered secret never
// shows.
TEST(HostExists, JSONWarningOnStandardErrorHidesSecrets) {
  IoHarness h;
  h.io.SetFormat(Format::JSON);
  const std::string secret = "pw-7f3a";
  h.io.Hide({secret});
  FakeCommander fake(Keyscan({{"db1", kKeysC}}));
  // The secret is part of the host's name, so it gets into the warning through ordinary text. The
  // expected line has "*****" in its place.
  ASSERT_TRUE(HostExists(Context::Background(), h.io, fake.Runner(), 4, Remote("new" + secret), {Remote("db1")}));
  EXPECT_EQ(h.out->Contents(), "");
  const std::string err = h.log->Contents();
  EXPECT_EQ(err.rfind("{\"warning\":\"failed to calculate unique fingerprint for host new*****, skipping", 0), 0u)
      << err;
  // Looks for the tail of the secret alone, so a partly masked value fails as well.
  EXPECT_EQ(err.find("7f3a"), std::string::npos) << err;
}

// The warning on standard error is one JSON document whatever the host's
// name holds: the terminal's escapes leave it valid, and it carries the
// name itself.
TEST(HostExists, JSONWarningStaysValidWithControlsInTheName) {
  // The names hold an escape sequence, a delete character, a carriage return with a backspace, and
  // a control character encoded as two UTF-8 bytes.
  for (const std::string name : {"new\x1b[2J", "new\x7f", "new\r\b", "new\xc2\x9b"}) {
    SCOPED_TRACE(name);
    IoHarness h;
    h.io.SetFormat(Format::JSON);
    FakeCommander fake(Keyscan({{"db1", kKeysC}}));
    ASSERT_TRUE(HostExists(Context::Background(), h.io, fake.Runner(), 4, Remote(name), {Remote("db1")}));
    // The last argument turns exceptions off: invalid text gives a discarded value, and the
    // assertion below can then show what was written.
    const auto doc = nlohmann::json::parse(h.log->Contents(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << h.log->Contents();
    // Compared after decoding, so escapes in the raw text are fine as long as they give back the
    // exact name.
    EXPECT_NE(doc.value("warning", std::string()).find("for host " + name + ","), std::string::npos) << doc.dump();
  }
}

TEST(HostExists, SeparatelyConfiguredTarInstallsMayShareKeys) {
  struct Case {
    std::string name;
    HostPtr registered, fresh;
    bool accepted;
  };
  // Both hosts return the same keys in every row, so the outcome depends on configuration alone.
  // Sharing is accepted when both are tar installations with different directories and no common
  // configuration path or dravinctl path. One shared path, or a host without a tar directory, is
  // enough for refusal.
  const std::vector<Case> cases = {
      {"two tar dirs", Tar("t1", "/opt/a"), Tar("t2", "/opt/b"), true},
      {"same config path", Tar("t1", "/opt/a", "", "/etc/c.hcl"), Tar("t2", "/opt/b", "", "/etc/c.hcl"), false},
      {"same dravinctl", Tar("t1", "/opt/a", "/bin/d"), Tar("t2", "/opt/b", "/bin/d"), false},
      {"same tar dir", Tar("t1", "/opt/a"), Tar("t2", "/opt/a"), false},
      {"tar beside package", Tar("t1", "/opt/a"), Tar("t2", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoHarness h;
    FakeCommander fake(Keyscan({{"t1", kKeysC}, {"t2", kKeysC}}));
    auto s = HostExists(Context::Background(), h.io, fake.Runner(), 4, c.fresh, {c.registered});
    EXPECT_EQ(s.has_value(), c.accepted);
  }
}

TEST(HostExists, EndedContextAbortsInsteadOfReportingNoDuplicates) {
  IoHarness h;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The run is interrupted while the new host is scanned: the registered
  // host is never compared, so the check must not pass.
  FakeCommander fake([&cancel](const FakeCall& c) -> FakeReply {
    // The scan is cancelled but still returns valid keys, so the failure has to come from the
    // context and not from a failed command.
    if (c.args.back() == "new") cancel();
    return {.out = kKeysC};
  });
  auto s = HostExists(ctx, h.io, fake.Runner(), 1, Remote("new"), {Remote("db1")});
  ASSERT_FALSE(s);
  // The error must be recognisable as a cancellation, not as a duplicate, although every scan here
  // would return the same keys.
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
  EXPECT_NE(h.out->Contents().find("✘ Aborting (context canceled)\n"), std::string::npos) << h.out->Contents();
}

// The check again under the registry's lock: what entered the registry since
// the check is compared, with the fingerprint the check took; hosts the check
// compared already are not scanned again.
TEST(CheckAgain, RefusesWhatEnteredTheRegistrySinceTheCheck) {
  struct Case {
    std::string name;
    HostList atCheck;   // the registry the check saw
    HostList underLock; // the registry read under the lock
    HostPtr fresh;
    std::string refusal;  // empty: registered
    std::vector<std::string> scansUnderLock;
  };
  const HostPtr db1 = Remote("db1");
  // Hosts seen at the check are not scanned again: with db1 known, just "alias" is. After an empty
  // registry the new host has no fingerprint yet, so it is scanned first. In the last row t2
  // passes beside t1 because their tar directories differ, then clashes with t1b, which has the
  // same keys and the same directory /opt/b.
  const std::vector<Case> cases = {
      {"nothing new", {db1}, {db1}, Remote("new"), "", {}},
      {"same hostname since", {}, {Remote("new")}, Remote("new"), "duplicate hostname: new", {}},
      {"a local host since", {}, {NewLocalHost("lh1", "", "", "", "")}, NewLocalHost("lh2", "", "", "", ""),
       "existing local host found: lh1", {}},
      {"same keys since", {db1}, {db1, Remote("alias")}, Remote("new"),
       "host new has the same ssh host keys as alias, rigkit doesn't support registering the same host twice",
       {"ssh-keyscan -H alias"}},
      {"same keys since an empty registry", {}, {Remote("alias")}, Remote("new"),
       "host new has the same ssh host keys as alias, rigkit doesn't support registering the same host twice",
       {"ssh-keyscan -H new", "ssh-keyscan -H alias"}},
      {"other keys since", {db1}, {db1, Remote("db2")}, Remote("new"), "", {"ssh-keyscan -H db2"}},
      {"a separate tar install since", {}, {Tar("t1", "/opt/a")}, Tar("t2", "/opt/b"), "",
       {"ssh-keyscan -H t2", "ssh-keyscan -H t1"}},
      {"registered again with a tar dir since", {Tar("t1", "/opt/a")}, {Tar("t1b", "/opt/b")}, Tar("t2", "/opt/b"),
       "host t2 has the same ssh host keys as t1b, rigkit doesn't support registering the same host twice",
       {"ssh-keyscan -H t1b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoHarness h;
    // The keys of db2 include both keys of "new" plus one more. The hosts still count as
    // different, because a fingerprint covers the whole set and not single keys.
    FakeCommander fake(Keyscan({{"db1", kKeysC},
                                {"db2", kKeysAReordered + "|1|dd= ssh-rsa AAAAkeyD\n"},
                                {"new", kKeysA},
                                {"alias", kKeysAReordered},
                                {"t1", kKeysC},
                                {"t1b", kKeysC},
                                {"t2", kKeysC}}));
    auto checked = CheckNewHost(Context::Background(), h.io, fake.Runner(), 4, c.fresh, c.atCheck);
    // Each row has to pass the first check; the refusal column describes the second one.
    ASSERT_TRUE(checked) << checked.error().What();
    // Marks where the first check's scans end, so that the slice below holds just those made by
    // CheckAgain.
    const size_t before = fake.CallLines().size();
    // No runner is passed: CheckAgain works from the earlier result, which also brings the
    // fingerprint if one was taken.
    auto st = CheckAgain(Context::Background(), h.io, *checked, c.underLock);
    const auto lines = fake.CallLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              c.scansUnderLock);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().What();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.refusal);
    // A refusal carries the DuplicateHost type for clashes by name, by local host and by keys
    // alike, so a caller can tell it from other failures without reading the text.
    EXPECT_NE(st.error().As<DuplicateHost>(), nullptr);
  }
}

}  // namespace
}  // namespace rigkit::system
