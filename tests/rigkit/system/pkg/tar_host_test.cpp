/*
 * Exercises tar package handling at three levels: choosing the best version, reading an archive
 * listing, and a whole tar host working on a temporary directory. The fixture builds a private
 * tree per test, with archives under pkgs and an initially empty install directory, and starts a
 * simulator world that the packaged dravinctl files use. Tests install and uninstall through the
 * host, then compare two views: the raw entries in packages.hcl and the list the host reports
 * after resolving and running dravinctl. Later tests seed the database by hand, or swap the
 * command runner, to reach refusals and failures that normal installs do not produce.
 */
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "rigkit/system/connection/connection.h"
#include "rigkit/system/pkg/managers.h"
#include "support/dravinctl_world.h"
#include "support/loopback_port.h"
#include "support/server_packages.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace rigkit::system::pkg {
namespace {

namespace fs = std::filesystem;
const Context kTarCtx = Context::Background();

// Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened reads
// as an empty string, so a missing file shows up as a mismatch in the caller's check.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each expected path shows one ordering rule. Numbers compare as numbers, so 7.0.10 beats 7.0.9,
// and a release beats its own rc. On a tie the later element wins, and build metadata does not
// break a tie: 7.0.15+x and 7.0.15+y are equal, so b is chosen.
TEST(BestPackageTest, Ordering) {
  // The version text must be valid, because the parse result is dereferenced at once.
  auto pv = [](const std::string& path, const std::string& v) {
    return PackageVersion{{path, false, ""}, *cluster::SemanticVersion::Parse(v)};
  };
  struct Case {
    std::vector<PackageVersion> in;
    std::string want;
  } cases[] = {
      {{pv("a", "7.0.15"), pv("b", "6.8.20")}, "a"},
      {{pv("a", "6.8.20"), pv("b", "7.0.15")}, "b"},
      {{pv("a", "7.0.15"), pv("b", "7.0.15")}, "b"},
      {{pv("a", "7.0.15"), pv("b", "7.0.15-rc.1")}, "a"},
      {{pv("a", "7.0.15+x"), pv("b", "7.0.15+y"), pv("c", "7.0.14")}, "b"},
      {{pv("a", "7.0.9"), pv("b", "7.0.10")}, "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(BestPackage(c.in).Package.Path, c.want);
}

// A top-level directory is a line with a single name and a trailing slash. Blank lines and nested
// ones such as dravin-server-7.0.15/bin/ are passed over, so the second case yields x. The
// 70000-character line gives an error although x/ follows it, so an overlong line is not simply
// skipped.
TEST(TarListingTest, TopLevel) {
  struct Case {
    std::string out, want, err;
  } cases[] = {
      {"dravin-server-7.0.15/\ndravin-server-7.0.15/dravinctl\n", "dravin-server-7.0.15", ""},
      {"\n\ndravin-server-7.0.15/bin/\nx/\n", "x", ""},
      {"a/b\nfile\n", "", "not identify top-level directory in /p.tgz"},
      {std::string(70000, 'a') + "/\nx/\n", "", "not identify top-level directory in /p.tgz"},
      {"", "", "not identify top-level directory in /p.tgz"},
  };
  for (const auto& c : cases) {
    auto got = ParseTarListing(c.out, "/p.tgz");
    if (c.err.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.err);
    }
  }
}

// A tar host on the management host itself: real tar, the simulator as
// each package's dravinctl.
class TarHostTest : public ::testing::Test {
 protected:
  // The process id and test name keep concurrent runs apart, and the early remove_all clears what
  // an earlier run with the same id may have left. The install directory exists but is empty,
  // which the refusal test relies on when it checks that nothing was written.
  void SetUp() override {
    root = fs::temp_directory_path() / ("rigkit-tarhost-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "pkgs");
    install = (root / "install").string();
    fs::create_directories(install);
    auto w = testing::DravinctlWorld::Create();
    ASSERT_TRUE(w) << w.error().What();
    world = std::make_unique<testing::DravinctlWorld>(std::move(*w));
    ASSERT_TRUE(world->AddHost("h1"));
    conn = connection::Local(util::commander::LocalCommander(), std::make_shared<util::OsFileSystem>());
  }
  void TearDown() override { fs::remove_all(root); }

  // Builds an archive whose dravinctl is the simulator tied to this world and to h1, the host
  // added in SetUp. It returns a value, so it cannot use ASSERT; a failed build is recorded and
  // yields an empty path.
  std::string Package(const std::string& version) {
    auto p = testing::BuildTarGz((root / "pkgs").string(),
                                 {.name = "dravin-server-" + version,
                                  .files = testing::SimDravinctlFiles(version, world->Dir(), "h1")});
    EXPECT_TRUE(p) << p.error().What();
    return p ? *p : "";
  }
  // The factory hands back a base pointer; release and the cast pass ownership to a TarHost
  // pointer, so tests can call members of the concrete type. A non-empty dravinctlPath registers a
  // specific dravinctl, which then decides the active package.
  std::unique_ptr<TarHost> Host(std::string dravinctlPath = "") {
    auto h = NewRemoteHost("h1", dravinctlPath, "", install, "", std::nullopt);
    return std::unique_ptr<TarHost>(static_cast<TarHost*>(NewTarHost(*h, conn).release()));
  }
  std::string P(const std::string& version) { return install + "/dravin-server-" + version; }
  // Reads the stored entries directly, including those still marked installing, which the host's
  // own listing leaves out.
  std::vector<tar::Package> Entries() {
    ConnectionContextFs cfs(conn->Fs());
    auto e = tar::PackageDB(cfs, install + "/packages.hcl").Read(kTarCtx);
    EXPECT_TRUE(e) << e.error().What();
    return e ? *e : std::vector<tar::Package>{};
  }
  std::vector<PackageInfo> Installed(TarHost& h) {
    auto got = h.InstalledPackages(kTarCtx);
    EXPECT_TRUE(got) << got.error().What();
    return got ? *got : std::vector<PackageInfo>{};
  }

  fs::path root;
  std::string install;
  std::unique_ptr<testing::DravinctlWorld> world;
  std::shared_ptr<connection::Connection> conn;
};

// Installs of different versions on one host by processes of their own, all
// at once: each package is listed, ready, and exactly one is current.
TEST_F(TarHostTest, InstallsAtOnceKeepEveryPackage) {
  const std::vector<std::string> versions{"7.0.15", "7.0.14", "6.8.20", "7.0.16", "7.1.2"};
  std::vector<std::string> packages;
  for (const auto& v : versions) packages.push_back(Package(v));
  std::vector<pid_t> children;
  for (const auto& p : packages) {
    // The archives are all built before the first fork, so the children do nothing but install.
    // Separate processes share no memory, so only what lies on disk can keep their updates from
    // overwriting each other.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running destructors or the fixture's TearDown, which would
    // delete the directory tree that the parent and the other children still use.
    if (child == 0) _exit(Host()->Install(kTarCtx, p) ? 0 : 1);
    children.push_back(child);
  }
  // Every child must have finished before the database is read, otherwise entries could still be
  // missing or marked installing.
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an install failed";
  }
  auto entries = Entries();
  EXPECT_EQ(entries.size(), versions.size());
  int current = 0;
  for (const auto& e : entries) {
    EXPECT_EQ(e.Status, "") << e.Path;
    current += e.Current;
  }
  EXPECT_EQ(current, 1);
  for (const auto& v : versions) EXPECT_TRUE(fs::is_regular_file(P(v) + "/dravinctl")) << v;
}

TEST_F(TarHostTest, Lifecycle) {
  auto h = Host();
  std::string p15 = Package("7.0.15"), p14 = Package("7.0.14"), p6 = Package("6.8.20");

  ASSERT_TRUE(h->Install(kTarCtx, p15));
  std::string cfg = slurp(install + "/dravinctl.hcl");
  // Pins the length apart from the constant, so an accidental change to the default text fails
  // here even though the next comparison would still pass.
  EXPECT_EQ(cfg.size(), 78u);
  EXPECT_EQ(cfg, kDefaultDravinctlConfig);
  EXPECT_TRUE(fs::is_directory(install + "/nodes"));
  EXPECT_TRUE(fs::is_regular_file(install + "/nodes/nodes.hcl"));
  EXPECT_TRUE(fs::is_regular_file(install + "/nodes/nodes.hcl.lock"));
  // Masking with perms::all leaves out the set-id and sticky bits, so just the read, write and
  // execute bits are compared.
  EXPECT_EQ((fs::status(install + "/packages.hcl").permissions() & fs::perms::all), fs::perms(0644));
  EXPECT_EQ(Installed(*h), (std::vector<PackageInfo>{{P("7.0.15"), "7.0.15", true}}));

  // A second version becomes current; an edited configuration stays, and
  // the node files come back when missing.
  std::ofstream(install + "/dravinctl.hcl", std::ios::app) << "# edited\n";
  fs::remove(install + "/nodes/nodes.hcl.lock");
  ASSERT_TRUE(h->Install(kTarCtx, p14));
  EXPECT_EQ(slurp(install + "/dravinctl.hcl"), cfg + "# edited\n");
  EXPECT_TRUE(fs::is_regular_file(install + "/nodes/nodes.hcl.lock"));
  EXPECT_EQ(Installed(*h), (std::vector<PackageInfo>{{P("7.0.15"), "7.0.15", false}, {P("7.0.14"), "7.0.14", true}}));

  // Installing a ready package again only makes it current.
  std::ofstream(P("7.0.15") + "/extra") << "kept";
  // The extra file is the probe: unpacking afresh would lose it, as the half-installed test shows
  // with its stale file.
  ASSERT_TRUE(h->Install(kTarCtx, p15));
  EXPECT_TRUE(fs::exists(P("7.0.15") + "/extra"));
  EXPECT_TRUE(Entries()[0].Current);

  ASSERT_TRUE(h->Install(kTarCtx, p6));
  // Makes 7.0.14 current again after 6.8.20 took the mark, so that the next uninstall removes the
  // current package.
  ASSERT_TRUE(h->Install(kTarCtx, p14));
  // The name argument does not filter: all three versions come back, keyed by package path.
  auto versions = h->InstalledVersions(kTarCtx, "ignored");
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, (VersionMap{{P("7.0.15"), "7.0.15"}, {P("7.0.14"), "7.0.14"}, {P("6.8.20"), "6.8.20"}}));

  // Removing the current 7.0.14 makes the best of the others current.
  ASSERT_TRUE(h->Uninstall(kTarCtx, P("7.0.14")));
  EXPECT_FALSE(fs::exists(P("7.0.14")));
  // The choice is between 7.0.15 and 6.8.20, so the higher 7.0.15 takes the mark.
  EXPECT_EQ(Installed(*h), (std::vector<PackageInfo>{{P("7.0.15"), "7.0.15", true}, {P("6.8.20"), "6.8.20", false}}));
  // Removing one that is not current leaves the mark.
  ASSERT_TRUE(h->Uninstall(kTarCtx, P("6.8.20")));
  EXPECT_EQ(Installed(*h), (std::vector<PackageInfo>{{P("7.0.15"), "7.0.15", true}}));
  // An unlisted path is a success that changes nothing.
  ASSERT_TRUE(h->Uninstall(kTarCtx, install + "/dravin-server-1.2.3"));
  // The last package leaves no current entry.
  ASSERT_TRUE(h->Uninstall(kTarCtx, P("7.0.15")));
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(Installed(*h).empty());
  EXPECT_TRUE(fs::exists(install + "/packages.hcl"));
}

TEST_F(TarHostTest, HalfInstalledPackageIsUnpackedAfresh) {
  auto h = Host();
  std::string p15 = Package("7.0.15");
  ConnectionContextFs cfs(conn->Fs());
  tar::PackageDB db(cfs, install + "/packages.hcl");
  // Recreates the state of an interrupted install: an entry marked installing plus a directory
  // with leftover content.
  ASSERT_TRUE(db.SetPackageStatus(kTarCtx, P("7.0.15"), "installing"));
  fs::create_directories(P("7.0.15"));
  std::ofstream(P("7.0.15") + "/stale") << "half-made";
  // A half-installed entry is not an installed package.
  EXPECT_TRUE(Installed(*h).empty());

  ASSERT_TRUE(h->Install(kTarCtx, p15));
  EXPECT_FALSE(fs::exists(P("7.0.15") + "/stale"));
  EXPECT_TRUE(fs::exists(P("7.0.15") + "/dravinctl"));
  // The old entry is reused rather than doubled: one entry remains, now current and with the empty
  // status that means ready.
  EXPECT_EQ(Entries(), (std::vector<tar::Package>{{P("7.0.15"), true, ""}}));
}

// An archive whose first entries are the given directory names.
std::string archiveWith(const fs::path& path, const std::vector<std::string>& dirs) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& d : dirs) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, d.c_str());
    archive_entry_set_filetype(e, AE_IFDIR);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return path.string();
}

TEST_F(TarHostTest, ArchivesOutsideTheInstallDirectoryAreRefused) {
  auto h = Host();
  for (std::string top : {"../", "./", "/", "server-7.0.15/"}) {
    SCOPED_TRACE(top);
    // For the top "../" the archive holds "../" and "../dravin-server-7.0.15/", so a valid package
    // name further down does not rescue it. The last case stays inside the install directory but
    // lacks the dravin- prefix, and is refused as well.
    std::string archive = archiveWith(root / "pkgs" / "bad.tar.gz", {top, top + "dravin-server-7.0.15/"});
    auto st = h->Install(kTarCtx, archive);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find("refusing to install " + archive), std::string::npos) << st.error().What();
    // Empty means the refusal came before the configuration, node files or database were created.
    EXPECT_TRUE(fs::is_empty(install));
  }
}

TEST_F(TarHostTest, UninstallNeverRemovesTheInstallDirectory) {
  auto h = Host();
  ConnectionContextFs cfs(conn->Fs());
  tar::PackageDB db(cfs, install + "/packages.hcl");
  // Lists the install directory itself, as ".", and the filesystem root, so the refusal cannot be
  // explained by the paths being absent from the database. The parent directory in the loop is not
  // listed and is refused too.
  ASSERT_TRUE(db.SetPackageStatus(kTarCtx, ".", ""));
  ASSERT_TRUE(db.SetPackageStatus(kTarCtx, "/", ""));
  for (const std::string& p : std::vector<std::string>{install, "/", root.string(), install + "/."}) {
    auto st = h->Uninstall(kTarCtx, p);
    ASSERT_FALSE(st) << p;
    EXPECT_NE(st.error().What().find("refusing to uninstall"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(install + "/packages.hcl"));
}

// A database that names directories beside the install directory (edited
// by hand, or damaged): they are refused and left whole.
TEST_F(TarHostTest, UninstallNeverRemovesWhatLiesOutsideTheInstallDirectory) {
  auto h = Host();
  const std::string outside = (root / "outside").string();
  fs::create_directories(outside + "/dravin-server-7.0.15");
  std::ofstream(outside + "/dravin-server-7.0.15/keep") << "x";
  ConnectionContextFs cfs(conn->Fs());
  tar::PackageDB db(cfs, install + "/packages.hcl");
  // The first stored path is relative to the install directory and climbs out of it. The third
  // shares the install path as leading text, yet installx is a sibling directory, so a plain text
  // prefix test would wrongly accept it.
  struct Case {
    std::string stored, target;
  } cases[] = {
      {"../outside/dravin-server-7.0.15", outside + "/dravin-server-7.0.15"},
      {outside, outside},
      {install + "x/dravin-server-7.0.15", install + "x/dravin-server-7.0.15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The entry has to exist first, since uninstalling an unlisted path can succeed without doing
    // anything and would not reach this error.
    ASSERT_TRUE(db.SetPackageStatus(kTarCtx, c.stored, ""));
    auto st = h->Uninstall(kTarCtx, c.target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(),
              "refusing to remove " + c.target + ": it is not inside the tar install directory " + install);
  }
  EXPECT_TRUE(fs::exists(outside + "/dravin-server-7.0.15/keep"));
}

TEST_F(TarHostTest, OwnerAndActivePackage) {
  std::string p15 = Package("7.0.15"), p14 = Package("7.0.14");
  auto h = Host();
  ASSERT_TRUE(h->Install(kTarCtx, p15));
  ASSERT_TRUE(h->Install(kTarCtx, p14));
  EXPECT_EQ(*h->Owner(kTarCtx, P("7.0.15")), P("7.0.15"));
  EXPECT_EQ(*h->Owner(kTarCtx, P("7.0.15") + "/dravinctl"), P("7.0.15"));
  EXPECT_EQ(h->Owner(kTarCtx, "/usr/bin/dravinctl").error().What(), "no tar packages own this path: /usr/bin/dravinctl");
  // Ownership follows whole path components: a name that merely continues the package directory's
  // name with an x does not belong to it.
  EXPECT_EQ(h->Owner(kTarCtx, P("7.0.15") + "x").error().What(),
            "no tar packages own this path: " + P("7.0.15") + "x");

  // A registered dravinctl path decides, whatever is marked current.
  fs::create_symlink(P("7.0.15") + "/dravinctl", root / "dravinctl");
  auto registered = Host((root / "dravinctl").string());
  EXPECT_EQ(Installed(*registered),
            (std::vector<PackageInfo>{{P("7.0.15"), "7.0.15", true}, {P("7.0.14"), "7.0.14", false}}));
}

// A runner of the management host that sends `program` through a real ssh
// to a loopback port where nothing listens, so that program's every run
// fails with ssh's own exit status 255, and runs everything else here.
util::commander::Commander brokenFor(std::string program) {
  const int port = testing::FreeLoopbackPort();
  return [program, port](const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
    if (name != program) return util::commander::LocalCommander()(ctx, name, args);
    std::vector<std::string> full{"-oBatchMode=yes", "-F", "/dev/null", "-p", std::to_string(port), "127.0.0.1", "--", name};
    full.insert(full.end(), args.begin(), args.end());
    return util::commander::LocalCommander()(ctx, "ssh", full);
  };
}

// A dravinctl that lies outside every package leaves them all inactive; a
// resolution of it that got no answer fails the listing instead.
TEST_F(TarHostTest, OnlyAnAnsweredAbsenceLeavesNoPackageActive) {
  // Installed with the working runner, so the broken one affects the listing alone.
  ASSERT_TRUE(Host()->Install(kTarCtx, Package("7.0.15")));
  std::ofstream(root / "elsewhere") << "";
  struct Case {
    std::string name;
    std::string dravinctlPath;  // empty: the current package's
    std::string broken;         // the program whose runs fail over ssh
    bool ok;
  } cases[] = {
      {"registered outside every package", (root / "elsewhere").string(), "", true},
      {"registered, never there", (root / "nowhere" / "dravinctl").string(), "", true},
      {"current package's, readlink not answered", "", "readlink", false},
      {"registered, readlink not answered", P("7.0.15") + "/dravinctl", "readlink", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = NewRemoteHost("h1", c.dravinctlPath, "", install, "", std::nullopt);
    auto runner = c.broken.empty() ? util::commander::LocalCommander() : brokenFor(c.broken);
    auto tar = NewTarHost(*h, connection::Local(runner, std::make_shared<util::OsFileSystem>()));
    auto got = tar->InstalledPackages(kTarCtx);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().What();
      // The package is the current one in the database, yet it is reported inactive because the
      // registered path resolves to no package.
      EXPECT_EQ(*got, (std::vector<PackageInfo>{{P("7.0.15"), "7.0.15", false}}));
    } else {
      EXPECT_FALSE(got) << "listed " << got->size() << " packages";
    }
  }
}

TEST_F(TarHostTest, DravinctlWithoutAVersionFailsTheHost) {
  auto h = Host();
  ASSERT_TRUE(h->Install(kTarCtx, Package("7.0.15")));
  // Appended to the simulator's settings inside the installed package, so its dravinctl now
  // reports "seven", which is no version.
  std::ofstream(P("7.0.15") + "/dravinctl-sim.conf", std::ios::app) << "version=seven\n";
  auto got = h->InstalledPackages(kTarCtx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().What().starts_with("could not parse version seven: ")) << got.error().What();
  // Uninstalling fails as well, even though the package is listed and its path is valid.
  EXPECT_FALSE(h->Uninstall(kTarCtx, P("7.0.15")));

  // Here the version command itself exits with 3, rather than answering with unusable text. Both
  // listing calls must pass the failure on instead of returning a partial or empty list.
  ASSERT_TRUE(world->AddFault({.host = "h1", .subcommand = "version", .stderrText = "broken", .exitCode = 3}));
  EXPECT_FALSE(h->InstalledPackages(kTarCtx));
  EXPECT_FALSE(h->InstalledVersions(kTarCtx, ""));
}

}  // namespace
}  // namespace rigkit::system::pkg
