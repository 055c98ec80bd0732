/*
 * Exercises how package formats are named and chosen, how a host's package manager is detected,
 * and how package files are recognised. Detection runs against a fake commander answering `which`,
 * so a missing tool, a failed look-up and an ended context can be told apart. Inspection works on
 * packages the tests build in a temporary directory shared by the suite; cut copies and hand-made
 * headers then give the readers damaged input. Inspect has one general message for a file it can
 * open but not identify, so the readers are called directly where the precise cause matters.
 */
#include "rigkit/system/pkg/pkg.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/system/pkg/dpkg/status.h"
#include "rigkit/system/pkg/managers.h"
#include "rigkit/system/pkg/readers.h"
#include "support/fake_commander.h"
#include "support/server_packages.h"
#include "support/ssh_hosts.h"
#include "util/file_system.h"

namespace rigkit::system::pkg {
namespace {

using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

const Context kCtx = Context::Background();

TEST(TypeTest, Formats) {
  struct Case {
    TypePtr type;
    std::string name, ostrel;
    bool root;
  } cases[] = {
      {Dpkg(), "Dpkg", "dravin-server-deb", true},
      {RPM(), "RPM", "dravin-server-rpm", true},
      {Tar(), "Tar", "dravin-server-tar", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type->String(), c.name);
    EXPECT_EQ(c.type->MarshalText(), c.name);
    EXPECT_EQ(c.type->GetOstrelPackageName(), c.ostrel);
    EXPECT_EQ(c.type->NeedsRoot(), c.root);
  }
  // Equality has to hold between the results of two separate calls, so nobody needs to keep one
  // pointer for comparing.
  EXPECT_TRUE(Dpkg()->EQ(*Dpkg()));
  EXPECT_FALSE(Dpkg()->EQ(*RPM()));
  EXPECT_FALSE(Tar()->EQ(*RPM()));
}

TEST(TypeTest, FormatFlag) {
  struct Case {
    std::string in;
    std::string stored;  // empty: refused
    std::string type;
  } cases[] = {{"deb", "deb", "Dpkg"}, {"RPM", "rpm", "RPM"}, {"Tar", "tar", "Tar"}, {"zip", "", ""}, {"", "", ""}};
  // Input is taken in any of the cases shown and stored in lower case: `RPM` is kept as `rpm`,
  // which then selects the RPM type.
  for (const auto& c : cases) {
    PackageFormatFlag f;
    auto st = f.Set(c.in);
    if (c.stored.empty()) {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().What(), R"(must specify one of "deb", "rpm", or "tar")");
      // After a refused value a fresh flag has no manager, so the status must be checked before
      // the pointer is used.
      EXPECT_EQ(f.PackageManager(), nullptr);
      continue;
    }
    ASSERT_TRUE(st) << c.in;
    EXPECT_EQ(f.String(), c.stored);
    EXPECT_EQ(f.PackageManager()->String(), c.type);
  }
  EXPECT_EQ(PackageFormatFlag().Type(), "{deb, rpm, tar}");
}

TEST(DpkgStatusTest, ParseStatusAbbrev) {
  struct Case {
    std::string in;
    char want;
    std::string err;
  } cases[] = {
      {"ii", 'i', ""},
      {"rh", 'H', ""},
      {"rc ", 'c', ""},
      {"iU", 'U', ""},
      {"i", 0, "cannot parse abbreviated status: i"},
      {"", 0, "cannot parse abbreviated status: "},
      {"iz", 0, "unrecognized status component: z"},
  };
  // The second character, the package's state, decides the result; the first, the wanted action,
  // and a trailing blank do not. The result can differ from the input character: `rh` gives 'H'. A
  // single character has no state and is an error.
  for (const auto& c : cases) {
    auto got = dpkg::ParseStatusAbbrev(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().What(), c.err);
    }
  }
}

TEST(VersionedNameTest, Matches) {
  auto re = VersionedName::Compile("dravin-server");
  ASSERT_TRUE(re);
  // The version follows the name directly and has three numeric parts, then either nothing or a
  // suffix opened by a hyphen, which may be empty as in `10.20.30-`.
  for (const char* yes : {"dravin-server7.0.15", "dravin-server7.0.15-beta", "dravin-server10.20.30-"}) {
    EXPECT_TRUE(re->Match(yes)) << yes;
  }
  // A hyphen before the version, as in the tar directory names further down, does not match, and
  // neither does a suffix without its hyphen or text before the name.
  for (const char* no : {"dravin-server", "dravin-server-7.0.15", "dravin-server7.0", "dravin-server-tools",
                         "xdravin-server7.0.15", "dravin-server7.0.15beta"}) {
    EXPECT_FALSE(re->Match(no)) << no;
  }
  // A name with an unclosed parenthesis is refused at compile time, so the result must be checked
  // before Match is called.
  EXPECT_FALSE(VersionedName::Compile("dravin(server"));
}

// Answers `which` for the tools a host has.
FakeCommander::Handler hostWith(std::vector<std::string> tools) {
  // The handler outlives this call and so keeps its own copy of the list. `which which` succeeds
  // on these hosts, which lets a caller tell a missing tool (exit code 1) from a missing `which`.
  return [tools](const FakeCall& c) -> FakeReply {
    if (c.program == "which" && !c.args.empty()) {
      if (c.args[0] == "which") return {"/usr/bin/which\n"};
      if (std::ranges::find(tools, c.args[0]) != tools.end()) return {"/usr/bin/" + c.args[0] + "\n"};
      return {"", "", 1};
    }
    return {"", "unexpected", 127};
  };
}

TEST(DetectTest, Hosts) {
  struct Case {
    std::vector<std::string> tools;
    std::string want, err;
  } cases[] = {
      {{"rpm"}, "RPM", ""},
      {{"dpkg"}, "Dpkg", ""},
      {{"rpm", "dpkg"}, "", "Both dpkg and rpm package managers found on the system"},
      {{}, "", "could not find dpkg or rpm\ndpkg: unable to lookup path to the file"},
  };
  for (const auto& c : cases) {
    FakeCommander fake(hostWith(c.tools));
    auto got = Detect(kCtx, fake.Runner());
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ((*got)->String(), c.want);
    } else {
      ASSERT_FALSE(got);
      // With no tool found, the message goes on with the rpm part, so only its beginning is
      // compared here; the order of the two parts is checked after the loop.
      EXPECT_TRUE(got.error().What().starts_with(c.err)) << got.error().What();
    }
  }
  FakeCommander both(hostWith({"rpm", "dpkg"}));
  EXPECT_TRUE(Is(Detect(kCtx, both.Runner()).error(), ErrMultiplePackageManagers));
  FakeCommander none(hostWith({}));
  auto err = Detect(kCtx, none.Runner()).error().What();
  EXPECT_LT(err.find("dpkg: "), err.find("rpm: "));
}

// Only the host's answer that a tool is missing picks the other one: a
// look-up that got no answer picks nothing, on a host with both tools or
// with one.
TEST(DetectTest, ALookUpWithoutAnAnswerPicksNoTool) {
  // ssh itself ends with 255 when the connection fails, so that status says nothing about the
  // tool. A start error goes further: the command never ran.
  const FakeReply sshFailed{"", "", 255};
  const FakeReply notStarted{.start_error = "fork: resource temporarily unavailable"};
  struct Case {
    std::string name;
    std::vector<std::string> tools;
    std::string unanswered;  // the tool whose look-up gets `reply`
    FakeReply reply;
    bool contextEnded = false;
  } cases[] = {
      {"both, rpm over a broken connection", {"rpm", "dpkg"}, "rpm", sshFailed},
      {"both, dpkg over a broken connection", {"rpm", "dpkg"}, "dpkg", sshFailed},
      {"both, rpm not started", {"rpm", "dpkg"}, "rpm", notStarted},
      {"dpkg only, rpm over a broken connection", {"dpkg"}, "rpm", sshFailed},
      {"rpm only, dpkg over a broken connection", {"rpm"}, "dpkg", sshFailed},
      {"both, rpm after the context ended", {"rpm", "dpkg"}, "rpm", FakeReply{"", "", 1}, true},
      {"dpkg only, after the context ended", {"dpkg"}, "rpm", FakeReply{"", "", 1}, true},
  };
  // Cancelled before the first look-up. Its cases reply with exit code 1, which under a live
  // context means the tool is missing: a host with dpkg only would then be detected as Dpkg. Under
  // an ended context the same reply must not count as an answer.
  auto [ended, cancel] = WithCancel(kCtx);
  cancel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto normal = hostWith(c.tools);
    FakeCommander fake([&](const FakeCall& call) -> FakeReply {
      // Only the chosen tool's look-up is replaced; the others, `which which` included, get the
      // host's normal answer.
      if (call.program == "which" && call.args[0] == c.unanswered) return c.reply;
      return normal(call);
    });
    auto got = Detect(c.contextEnded ? ended : kCtx, fake.Runner());
    // The message dereferences the result, which works because gtest evaluates it only when the
    // expectation fails, that is, when a type was picked.
    EXPECT_FALSE(got) << "picked " << (*got)->String();
    if (!got) {
      // An unanswered look-up must not be taken for a yes either: reporting two managers would
      // claim more than the host said.
      EXPECT_FALSE(Is(got.error(), ErrMultiplePackageManagers)) << got.error().What();
    }
  }
}

// Test-built package files, made once for the whole suite.
class InspectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process number keeps test processes running at the same time apart. The string is
    // allocated here and deleted in TearDownTestSuite, so Dir() may be used only between the two.
    dir_ = new std::string(std::filesystem::temp_directory_path() / ("rigkit-inspect-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  static std::string Dir() { return *dir_; }
  // Unwraps a builder's result; a failure is recorded but does not stop the test, which goes on
  // with an empty path.
  static std::string Must(Result<std::string> r) {
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : "";
  }
  static std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = Dir() + "/" + name;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned. An existing file of that name is replaced, which the truncation test
    // relies on when it reuses one name.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  util::OsFileSystem fs;
  static std::string* dir_;
};
std::string* InspectTest::dir_ = nullptr;

TEST_F(InspectTest, PackageFiles) {
  // Inspect reports the upstream version only: the epoch `1:` and the revision `-1` are dropped,
  // leaving 7.0.15.
  std::string deb = Must(testing::BuildDeb(Dir(), {.name = "dravin-server7.0.15", .version = "1:7.0.15-1"}));
  // A Debian package of another name is accepted too, and its name reported, whereas a tar archive
  // is known by its top directory's name and `server-7.0.15` is refused.
  std::string debGz = Must(testing::BuildDeb(Dir(), {.name = "other-tool", .version = "2.1", .compression = "gzip"}));
  std::string debZst = Must(testing::BuildDeb(Dir(), {.name = "zst-tool", .version = "3.0-2", .compression = "zstd"}));
  std::string rpm = Must(testing::BuildRpm(Dir(), {.name = "dravin-server7.0.15", .version = "7.0.15", .release = "4"}));
  std::string tgz = Must(testing::BuildTarGz(Dir(), {.name = "dravin-server-7.0.15-abc"}));
  std::string badTop = Must(testing::BuildTarGz(Dir(), {.name = "server-7.0.15"}));
  std::filesystem::create_directories(Dir() + "/flat");
  // A file at the top of the archive, with no directory around it, leaves no root name to take a
  // version from.
  std::ofstream(Dir() + "/flat/file") << "x";
  std::string filesOnly = Dir() + "/files-only.tar.gz";
  ASSERT_TRUE(testing::RunLocal("/usr/bin/tar", {"-C", Dir() + "/flat", "-czf", filesOnly, "file"}));
  std::string text = WriteFile("notes.txt", "just some text\n");
  // A plain tar under a package's file name: the hosts unpack with
  // `tar -z`, so it is no package.
  std::filesystem::create_directories(Dir() + "/plain/dravin-server-7.0.16");
  std::ofstream(Dir() + "/plain/dravin-server-7.0.16/dravinctl") << "#!/bin/sh\n";
  std::string plain = Dir() + "/dravin-server-7.0.16.tar.gz";
  ASSERT_TRUE(testing::RunLocal("/usr/bin/tar", {"-C", Dir() + "/plain", "-cf", plain, "dravin-server-7.0.16"}));

  struct Case {
    std::string path;
    std::string name, version, type, err;
  } cases[] = {
      {deb, "dravin-server7.0.15", "7.0.15", "Dpkg", ""},
      {debGz, "other-tool", "2.1", "Dpkg", ""},
      {debZst, "zst-tool", "3.0", "Dpkg", ""},
      {rpm, "dravin-server7.0.15", "7.0.15", "RPM", ""},
      {tgz, "dravin-server-7.0.15-abc", "7.0.15-abc", "Tar", ""},
      {badTop, "", "", "", "could not identify " + badTop + " as a dravin-server Debian, Red Hat, or tar package"},
      {filesOnly, "", "", "", "could not identify " + filesOnly + " as a dravin-server Debian, Red Hat, or tar package"},
      {text, "", "", "", "could not identify " + text + " as a dravin-server Debian, Red Hat, or tar package"},
      {plain, "", "", "", "could not identify " + plain + " as a dravin-server Debian, Red Hat, or tar package"},
      {Dir() + "/missing.deb", "", "", "", "unable to open file " + Dir() + "/missing.deb, the path might be incorrect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto md = Inspect(fs, c.path);
    if (!c.err.empty()) {
      ASSERT_FALSE(md);
      EXPECT_EQ(md.error().What(), c.err);
      continue;
    }
    ASSERT_TRUE(md) << md.error().What();
    EXPECT_EQ(md->Name, c.name);
    // An RPM's release is a field of its own and stays out of the version, while a tar version is
    // all that follows `dravin-server-`, so `7.0.15-abc` is kept whole.
    EXPECT_EQ(md->Version, c.version);
    EXPECT_EQ(md->Type->String(), c.type);
  }
  // The readers' own errors of the two failing tar archives.
  EXPECT_EQ(TarTopLevel(MemoryReader(Slurp(filesOnly))).error().What(), "could not determine root directory of archive");
  // This archive reads well; it is the directory's name that Inspect refuses.
  EXPECT_EQ(*TarTopLevel(MemoryReader(Slurp(badTop))), "server-7.0.15");
  EXPECT_EQ(TarTopLevel(MemoryReader(Slurp(plain))).error().What(), "gzip: invalid header");
}

TEST_F(InspectTest, TruncatedFilesFailCleanly) {
  std::string deb = Slurp(Must(testing::BuildDeb(Dir(), {.name = "dravin-server7.0.14", .version = "7.0.14-1"})));
  std::string rpm = Slurp(Must(testing::BuildRpm(Dir(), {.name = "dravin-server7.0.14", .version = "7.0.14"})));
  std::string tgz = Slurp(Must(testing::BuildTarGz(Dir(), {.name = "dravin-server-7.0.14"})));
  // Offsets at the formats' boundaries: the RPM lead (96 bytes) and the
  // signature's intro and index; the ar magic (8), the first member header
  // (60) and the control member; the gzip header (10) and the first tar
  // header inside the compressed stream.
  struct Case {
    std::string name;
    const std::string* bytes;
    size_t cut;
  } cases[] = {
      {"rpm in lead", &rpm, 50},         {"rpm after lead", &rpm, 96},     {"rpm in signature intro", &rpm, 104},
      {"rpm in signature index", &rpm, 120}, {"rpm in header", &rpm, 2000}, {"deb in magic", &deb, 4},
      {"deb in member header", &deb, 30}, {"deb in debian-binary", &deb, 70}, {"deb in control header", &deb, 100},
      {"deb in control member", &deb, 200}, {"tgz in gzip header", &tgz, 6}, {"tgz in first block", &tgz, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cut at or beyond the end would leave the package whole, and the case would test nothing.
    ASSERT_LT(c.cut, c.bytes->size());
    std::string path = WriteFile("cut.bin", c.bytes->substr(0, c.cut));
    auto md = Inspect(fs, path);
    ASSERT_FALSE(md);
    // However far a reader gets before the bytes run out, Inspect gives its general message and
    // not the reader's own error.
    EXPECT_EQ(md.error().What(), "could not identify " + path + " as a dravin-server Debian, Red Hat, or tar package");
  }
  // Whole files still read from memory.
  EXPECT_EQ(ReadRpmHeader(MemoryReader(rpm))->Version, "7.0.14");
  // The control reader returns the field as written, with its revision; Inspect is where the
  // shortened form appears.
  EXPECT_EQ(ReadDebControl(MemoryReader(deb))->Version, "7.0.14-1");
  EXPECT_EQ(*TarTopLevel(MemoryReader(tgz)), "dravin-server-7.0.14");
}

TEST(ReadersTest, RpmHeaderSizesBeyondTheFile) {
  // A lead and a signature intro claiming 65536 entries and 64 MiB of data
  // in a file of a few bytes.
  std::string bytes(96, '\0');
  bytes[0] = '\xed', bytes[1] = '\xab', bytes[2] = '\xee', bytes[3] = '\xdb';
  // The length is given because the literal holds zero bytes, at the first of which the string
  // would otherwise end. The two sizes are big-endian: 00 01 00 00 is 65536 and 04 00 00 00 is
  // 67108864.
  bytes += std::string("\x8e\xad\xe8\x01\0\0\0\0\0\x01\0\0\x04\0\0\0", 16);
  // At 16 bytes an entry the index alone would take 1 MiB, but 5 bytes follow, so the claimed
  // sizes must lead to an error and not to a read past the data.
  bytes += "short";
  auto got = ReadRpmHeader(MemoryReader(bytes));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "unexpected end of file in rpm signature");
}

TEST(ReadersTest, DebControlText) {
  struct Case {
    std::string text, name, version, err;
  } cases[] = {
      {"Package: a\nVersion: 1:2.3-4\n", "a", "1:2.3-4", ""},
      {"package: a\nDescription: x\n more\nversion:  5 \n\nPackage: b\n", "a", "5", ""},
      {"Version: 1\n", "", "", "control file has no Package field"},
      {"Package: a\n", "", "", "control file has no Version field"},
      {"garbage\n", "", "", "invalid control line: garbage"},
  };
  // Field names match in either case, values lose the blanks around them, and an indented line
  // continues the field before it. The second case gives `a` and `5`: the Package field of the
  // paragraph after the empty line does not replace the first.
  for (const auto& c : cases) {
    auto got = ParseDebControlText(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(got->Name, c.name);
      EXPECT_EQ(got->Version, c.version);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.err);
    }
  }
  EXPECT_EQ(DebianUpstreamVersion("1:7.0.15-1"), "7.0.15");
  EXPECT_EQ(DebianUpstreamVersion("7.0.15"), "7.0.15");
  // The revision starts at the last hyphen, so `-2` goes and `rc1` stays; cutting at the first one
  // would lose the pre-release part.
  EXPECT_EQ(DebianUpstreamVersion("7.0.15-rc1-2"), "7.0.15-rc1");
}

}  // namespace
}  // namespace rigkit::system::pkg
