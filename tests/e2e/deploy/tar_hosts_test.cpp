// Tar installs and uninstalls of dravin-deploy on hosts set up otherwise than
// the package tests' lab: sshd hardened as operators harden it, and many
// uninstall and install cycles in a row.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/deploy/tar_hosts_lab.h"

namespace rigkit::e2e::deploy {
namespace {

class DeployTarHosts : public TarHostsLab {};

testing::SshHostOptions Hardened(testing::SshHostOptions opts) {
  opts.in_netns = true;
  opts.port = 2201;
  opts.decoy_on_22 = true;
  return opts;
}

// Hosts whose sshd allows one session per connection, or closes sessions
// idle for a few seconds, listening on port 2201, with a decoy sshd on port
// 22 of the same address that records what it is asked to run: a tar
// install, its listing and its uninstall work there, with the default
// sessions per host and with the least allowed (where the lock that the
// install holds on a host's tar database must leave the one session unit to
// the commands it runs), and nothing reaches a decoy.
TEST_F(DeployTarHosts, HardenedSshdTakesATarInstallAndNothingGoesElsewhere) {
  StartHosts(2, {{0, Hardened({.max_sessions = 1})}, {1, Hardened({.sshd_lines = {"ChannelTimeout session:*=5"}})}});
  RegisterTarHosts();
  const std::string pkg = TarPackage("7.0.15");
  const std::vector<std::vector<std::string>> sessionFlags = {{}, {"--ssh-max-sessions", "3"}};
  for (const auto& flags : sessionFlags) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.begin(), flags.begin(), flags.end());
      return args;
    };
    auto r = RunBounded(with({"install", "--all", "--file-path", pkg, "--yes"}));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(fs::exists(TarDir(i) + "/dravin-server-7.0.15/dravinctl")) << i;
    r = RunBounded(with({"list-versions", "--json"}));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["versions"].size(), 2u) << r.out;
    r = RunBounded(with({"uninstall", "--version", "7.0.15", "--all", "--yes"}));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (size_t i = 0; i < 2; ++i) EXPECT_FALSE(fs::exists(TarDir(i) + "/dravin-server-7.0.15")) << i;
  }
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(hosts_[i]->DecoyCommands(), "") << hosts_[i]->Name();
}

// The short form of the uninstall and install cycles on two of three tar
// hosts (the long one is among the slow tests).
TEST_F(DeployTarHosts, UninstallAndInstallCyclesEachEndAndNameWhatFailed) {
  StartHosts(3);
  RegisterTarHosts();
  RunUninstallInstallCycles(
      3, [&](const std::vector<std::string>& args) { return RunBounded(args); },
      [&](const std::string& version) { return TarPackage(version); });
}

}  // namespace
}  // namespace rigkit::e2e::deploy
