#include "rigkit/package_utils/install.h"

#include <gtest/gtest.h>

#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/config/env.h"

namespace rigkit::package_utils {
namespace {

// A tag equal to "latest" or to the version adds nothing, and one that already carries the hash is
// printed as it is. Other tags add up to ten characters of the commit and the tag itself: "stable"
// gives "7.0.15-0123456789 (stable)", while the short commit "abc" is used whole. Outside
// production, latest names the channel, as in "7.0.15 (dev)".
TEST(FormatVersionTest, Cases) {
  const std::string hash = "0123456789abcdef";
  struct Case {
    std::string tag;  // empty: not set
    std::string channel, commit, want;
  } cases[] = {
      {"latest", "production", hash, "7.0.15"},
      {"7.0.15", "production", hash, "7.0.15"},
      {"7.0.15-0123456789", "production", hash, "7.0.15-0123456789"},
      {"stable", "production", hash, "7.0.15-0123456789 (stable)"},
      {"latest", "dev", hash, "7.0.15 (dev)"},
      {"", "production", hash, "7.0.15"},
      {"", "dev", hash, "7.0.15 (dev)"},
      {"stable", "production", "abc", "7.0.15-abc (stable)"},
  };
  for (const auto& c : cases) {
    ostrel::ReleaseSpec spec;
    // Set must be skipped for the empty tag, because calling it would mark the spec as set and the
    // unset case would go untested.
    if (!c.tag.empty()) {
      ASSERT_TRUE(spec.Set(c.channel + ":" + c.tag));
    }
    EXPECT_EQ(FormatVersion(spec, {"dravin-server-deb", "7.0.15", c.commit, c.channel}), c.want) << c.tag;
  }
}

// Captures what would reach the user. Members are initialised in declaration order, so out has to
// stand before io, whose initialiser uses it.
struct Printer {
  std::shared_ptr<io::BufferWriter> out = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::Manager> io = io::NewManager(std::make_shared<io::StringReader>(""), out,
                                                   std::make_shared<io::BufferWriter>());
  config::Env env;
  Printer() { env.Io = io; }
};

// Three hosts on one worker, so reports arrive in host order: h1 has the
// package already, h2 fails, h3 installs.
Status runThree(Printer& p) {
  system::pkg::Metadata md{"dravin-server7.0.15", "7.0.15", system::pkg::Dpkg()};
  system::HostList hosts;
  for (const char* h : {"h1", "h2", "h3"}) hosts.push_back(system::NewRemoteHost(h, "", "", "", "", std::nullopt));
  InstalledNames installed;
  // Only h1 is indexed, by host ID. The installer would succeed there too, so the "Found existing"
  // line can come only from this entry.
  installed[hosts[0]->ID()].Add("dravin-server7.0.15");
  Installer installer = [](const Context&, config::Env&, const system::HostPtr& host, const system::pkg::TypePtr&,
                           const std::string&) -> Status {
    if (host->Hostname() == "h2") return Fail(Error("dpkg failed"));
    return Ok();
  };
  util::Channel<InstallReport> reports;
  std::vector<util::ParallelWorkUnit> units;
  for (const auto& h : hosts) units.push_back(InstallHelper(p.env, h, md, installer, reports, &installed, "/p.deb"));
  // With more than one worker the reports could arrive in another order and the position checks
  // would become unreliable.
  auto done = util::ParallelExecuteWithCancel(Context::Background(), 1, std::move(units));
  // The total is passed in because the channel does not tell how many reports will come; it is the
  // 3 in "(1/3)".
  return PrintInstallReports(p.env, md, reports, done, 3);
}

TEST(PrintInstallReportsTest, LinesInArrivalOrder) {
  Printer p;
  auto st = runThree(p);
  ASSERT_FALSE(st);
  // The failure on h2 does not keep h3 from being installed, but its error is what the whole run
  // returns.
  EXPECT_EQ(st.error().What(), "dpkg failed");
  std::string text = p.out->Contents();
  // A missing line yields npos, the largest possible position, so in the comparisons below a
  // missing left-hand line fails by itself. The last line is only ever on the right and needs its
  // own check.
  auto at = [&](const std::string& line) { return text.find(line); };
  EXPECT_LT(at("✓ Found existing package dravin-server7.0.15 on host h1 (1/3)"),
            at("✘ Failed to install dravin-server7.0.15 on host h2 (2/3)"))
      << text;
  EXPECT_LT(at("✘ Failed to install dravin-server7.0.15 on host h2 (2/3)"),
            at("✓ Installed dravin-server7.0.15 on host h3 (3/3)"));
  EXPECT_LT(at("✓ Installed dravin-server7.0.15 on host h3 (3/3)"), at("✓ Successfully installed on 2 hosts"));
  // The summary counts h1, which already had the package, together with h3.
  EXPECT_NE(at("✓ Successfully installed on 2 hosts"), std::string::npos);

  // JSON output must not be mixed with progress lines, so nothing is printed, yet the failure is
  // still returned.
  Printer json;
  json.io->SetFormat(io::output::Format::JSON);
  EXPECT_FALSE(runThree(json));
  EXPECT_EQ(json.out->Contents(), "");
}

TEST(PrintInstallReportsTest, OneHostWithThePackage) {
  Printer p;
  system::pkg::Metadata md{"dravin-server7.0.15", "7.0.15", system::pkg::Dpkg()};
  auto host = system::NewRemoteHost("h1", "", "", "", "", std::nullopt);
  InstalledNames installed;
  installed[host->ID()].Add(md.Name);
  util::Channel<InstallReport> reports;
  // A null installer is enough because the host already has the package and the installer is not
  // called.
  std::vector<util::ParallelWorkUnit> units{InstallHelper(p.env, host, md, nullptr, reports, &installed, "/p.deb")};
  auto done = util::ParallelExecuteWithCancel(Context::Background(), 1, std::move(units));
  ASSERT_TRUE(PrintInstallReports(p.env, md, reports, done, 1));
  EXPECT_NE(p.out->Contents().find("Found existing package dravin-server7.0.15 on host h1 (1/1)"), std::string::npos);
  // The newline belongs to the searched text: without it "1 hosts" would match as well and the
  // singular would go unchecked.
  EXPECT_NE(p.out->Contents().find("Successfully installed on 1 host\n"), std::string::npos) << p.out->Contents();
}

// What counts as already installed: every listed package of a Debian or RPM
// host; on a tar host only the one in use, by its path and its directory.
TEST(IndexInstalledNamesTest, TarHostsCountOnlyTheActivePackage) {
  // The third value marks the package in use. On t1 that is 6.8.20 although newer ones are
  // present, and t2 has none in use.
  const std::map<system::HostID, std::vector<system::PackageInfo>> installed{
      {"t1",
       {{"/d/dravin-server-6.8.20", "6.8.20", true},
        {"/d/dravin-server-7.0.14", "7.0.14", false},
        {"/d/dravin-server-7.0.15", "7.0.15", false}}},
      {"t2", {{"/d/dravin-server-7.0.15", "7.0.15", false}}},
  };
  struct Case {
    system::pkg::TypePtr type;
    std::string host, name;
    bool has;
  } cases[] = {
      {system::pkg::Tar(), "t1", "dravin-server-6.8.20", true},
      {system::pkg::Tar(), "t1", "/d/dravin-server-6.8.20", true},
      {system::pkg::Tar(), "t1", "dravin-server-7.0.15", false},
      {system::pkg::Tar(), "t1", "/d/dravin-server-7.0.15", false},
      {system::pkg::Tar(), "t2", "dravin-server-7.0.15", false},
      {system::pkg::Dpkg(), "t1", "/d/dravin-server-7.0.15", true},
      {system::pkg::Dpkg(), "t1", "dravin-server-7.0.15", false},
      {system::pkg::RPM(), "t2", "/d/dravin-server-7.0.15", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->String() + " " + c.host + " " + c.name);
    // For tar the active package is found by full path and by its last component. For Dpkg and RPM
    // the listed name must match exactly, so the bare "dravin-server-7.0.15" is not found when the
    // list holds a path.
    auto index = IndexInstalledNames(installed, c.type);
    auto it = index.find(c.host);
    // A host with no entry and a host with an empty entry both count as not having the package.
    EXPECT_EQ(it != index.end() && it->second.Has(c.name), c.has);
  }
}

// An interrupt before the units start: no host was installed on, so the
// summary counts none and the run fails instead of passing for done.
TEST(PrintInstallReportsTest, CancelledBeforeTheUnitsStart) {
  system::pkg::Metadata md{"dravin-server7.0.15", "7.0.15", system::pkg::Dpkg()};
  bool called = false;
  Installer installer = [&called](const Context&, config::Env&, const system::HostPtr&, const system::pkg::TypePtr&,
                                  const std::string&) -> Status {
    called = true;
    return Ok();
  };
  for (auto format : {io::output::Format::Human, io::output::Format::JSON}) {
    Printer p;
    p.io->SetFormat(format);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the units even exist, so the outcome does not depend on timing.
    cancel();
    util::Channel<InstallReport> reports;
    std::vector<util::ParallelWorkUnit> units;
    for (const char* h : {"h1", "h2"}) {
      // Without an index no host can be skipped as already installed, so the untouched flag shows
      // that cancellation alone kept the installer from running.
      units.push_back(InstallHelper(p.env, system::NewRemoteHost(h, "", "", "", "", std::nullopt), md, installer,
                                    reports, nullptr, "/p.deb"));
    }
    auto done = util::ParallelExecuteWithCancel(ctx, 1, std::move(units));
    auto st = PrintInstallReports(p.env, md, reports, done, 2);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "aborting (context canceled)");
    if (format == io::output::Format::Human) {
      EXPECT_NE(p.out->Contents().find("Successfully installed on 0 hosts\n"), std::string::npos) << p.out->Contents();
    } else {
      EXPECT_EQ(p.out->Contents(), "");
    }
  }
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace rigkit::package_utils
