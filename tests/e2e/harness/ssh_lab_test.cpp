// The shared SSH and sudo test harness works as the other suites expect.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "support/ssh_hosts.h"
#include "support/sudo_users.h"
#include "util/commander/exec_cmd.h"

#include <string>
#include <thread>
#include <vector>

namespace rigkit::testing {
namespace {

// Returns null after recording a failure, because gtest's ASSERT macros can't be used in a
// function that returns a value. Callers must check the pointer before using it.
std::unique_ptr<SshLab> NewLab() {
  auto lab = SshLab::Create();
  if (!lab) {
    ADD_FAILURE() << lab.error().What();
    return nullptr;
  }
  return std::move(*lab);
}

// BatchMode makes ssh fail instead of asking for a password or passphrase, so a refused login
// comes back as an error and the test does not hang.
Result<std::string> Ssh(const SshLab& lab, const std::string& target, const std::string& command) {
  return RunLocal(lab.SshPath(), {"-oBatchMode=yes", target, command});
}

TEST(SshLabTest, ThreeHostsWithOwnKeysEnvAndLogs) {
  auto lab = NewLab();
  ASSERT_TRUE(lab);
  std::vector<SshHost*> hosts;
  for (int i = 1; i <= 3; ++i) {
    // Each host gets its own name in an environment variable, so the echo below proves which host
    // answered. No local shell expands the variable on the way.
    auto h = lab->AddHost({.name = fmt::format("node{}", i), .set_env = {{"RIGKIT_SIM_HOST", fmt::format("node{}", i)}}});
    ASSERT_TRUE(h.has_value()) << h.error().What();
    hosts.push_back(*h);
  }
  EXPECT_NE(hosts[0]->HostKey(), hosts[1]->HostKey());
  EXPECT_NE(hosts[0]->Address(), hosts[1]->Address());
  for (auto* h : hosts) {
    // By alias and by address with the port.
    auto out = Ssh(*lab, h->Name(), "echo $RIGKIT_SIM_HOST");
    ASSERT_TRUE(out.has_value()) << out.error().What() << h->Log();
    EXPECT_EQ(*out, h->Name() + "\n");
    auto direct = RunLocal(lab->SshPath(), {"-p", std::to_string(h->Port()), h->Address(), "true"});
    EXPECT_TRUE(direct.has_value()) << direct.error().What();
    EXPECT_NE(h->Log().find("Accepted publickey for " + lab->LoginUser()), std::string::npos) << h->Log();
  }

  // Only node2 goes down: node3 must still answer, and node2 must answer under the same alias once
  // it is started again.
  ASSERT_TRUE(hosts[1]->Stop().has_value());
  EXPECT_FALSE(Ssh(*lab, "node2", "true").has_value());
  EXPECT_TRUE(Ssh(*lab, "node3", "true").has_value());
  ASSERT_TRUE(hosts[1]->Start().has_value());
  EXPECT_TRUE(Ssh(*lab, "node2", "true").has_value());
}

TEST(SshLabTest, StopEndsLiveConnections) {
  auto lab = NewLab();
  ASSERT_TRUE(lab);
  auto h = lab->AddHost();
  ASSERT_TRUE(h.has_value()) << h.error().What();
  // The remote sleep runs far longer than the test needs, so a command that ends early with a
  // nonzero code was cut off by Stop.
  auto cmd = util::commander::LocalCommander()(Context::Background(), lab->SshPath(), {(*h)->Name(), "sleep 60"});
  ASSERT_TRUE(cmd->Start().has_value());
  // Waits up to 100 times 20 ms, about two seconds, for the login to appear in the log, so that
  // Stop meets an established connection and not one still being set up.
  for (int i = 0; i < 100 && (*h)->Log().find("Accepted") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE((*h)->Stop().has_value());
  auto r = cmd->Wait();
  EXPECT_NE(r.code, 0);
}

TEST(SshLabTest, HostInANetworkNamespace) {
  auto lab = NewLab();
  ASSERT_TRUE(lab);
  auto h = lab->AddHost({.name = "nshost", .set_env = {{"WHO", "ns"}}, .in_netns = true});
  ASSERT_TRUE(h.has_value()) << h.error().What();
  EXPECT_FALSE((*h)->Netns().empty());
  EXPECT_TRUE((*h)->Address().starts_with("10.213."));
  // Counts the global IPv4 addresses seen from inside the host; a single one shows it sees its own
  // namespace and not the machine's interfaces.
  auto out = Ssh(*lab, "nshost", "echo $WHO; ip -o -4 addr show scope global | wc -l");
  ASSERT_TRUE(out.has_value()) << out.error().What() << (*h)->Log();
  EXPECT_EQ(*out, "ns\n1\n");
  // The name is copied now because the lab is destroyed before the name is looked up in the list,
  // and the host pointer must not be used after that.
  std::string ns = (*h)->Netns();
  ASSERT_TRUE((*h)->Stop().has_value());
  EXPECT_FALSE(Ssh(*lab, "nshost", "true").has_value());
  lab.reset();
  auto list = RunLocal("ip", {"netns", "list"});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->find(ns), std::string::npos) << *list;
}

// Tests look for a host's address in a command's output; an address that
// began another host's (10.213.0.2 in 10.213.0.22) would match the wrong host.
TEST(SshLabTest, NoHostAddressBeginsAnothers) {
  auto lab = NewLab();
  ASSERT_TRUE(lab);
  std::vector<std::string> addresses;
  for (int i = 0; i < 7; ++i) {
    auto h = lab->AddHost({.name = fmt::format("ns{}", i), .in_netns = true});
    ASSERT_TRUE(h.has_value()) << h.error().What();
    addresses.push_back((*h)->Address());
  }
  for (const auto& a : addresses) {
    for (const auto& b : addresses) {
      // Compares element addresses, not text, so an entry skips only itself; two hosts given the
      // same address would still fail. Both orders of a pair are tried, since one string can begin
      // another without the reverse.
      if (&a != &b) {
        EXPECT_FALSE(b.starts_with(a)) << a << " begins " << b;
      }
    }
  }
}

TEST(SshLabTest, HostsAnswerTheirOwnProcessorCount) {
  auto lab = NewLab();
  ASSERT_TRUE(lab);
  auto four = lab->AddHost({.name = "four", .nproc = 4});
  ASSERT_TRUE(four.has_value()) << four.error().What();
  auto plain = lab->AddHost({.name = "plain"});
  ASSERT_TRUE(plain.has_value()) << plain.error().What();
  // The ls shows that a host with its own processor count still sees the rest of /usr/bin.
  auto out = Ssh(*lab, "four", "nproc --all; nproc; ls /usr/bin/env");
  ASSERT_TRUE(out.has_value()) << out.error().What() << (*four)->Log();
  EXPECT_EQ(*out, "4\n4\n/usr/bin/env\n");
  auto machine = RunLocal("/usr/bin/nproc", {"--all"});
  ASSERT_TRUE(machine.has_value());
  auto other = Ssh(*lab, "plain", "nproc --all");
  ASSERT_TRUE(other.has_value()) << other.error().What();
  EXPECT_EQ(*other, *machine);
}

TEST(SudoUsersTest, UsersAndRulesAreInPlace) {
  auto users = EnsureSudoUsers();
  ASSERT_TRUE(users.has_value()) << users.error().What();
  // A second call must accept the users that already exist; the equal uid shows the account was
  // not made anew.
  auto again = EnsureSudoUsers();
  ASSERT_TRUE(again.has_value()) << again.error().What();
  EXPECT_EQ(again->with_password.uid, users->with_password.uid);

  auto lab = NewLab();
  ASSERT_TRUE(lab);
  auto h = lab->AddHost();
  ASSERT_TRUE(h.has_value()) << h.error().What();
  std::string nopw = users->without_password.name + "@" + (*h)->Name();
  // With -n sudo fails instead of prompting, and -k makes it ignore cached credentials, so an
  // earlier sudo can't affect the result.
  auto root = Ssh(*lab, nopw, "sudo -n -k id -u");
  ASSERT_TRUE(root.has_value()) << root.error().What();
  EXPECT_EQ(*root, "0\n");
  std::string pw = users->with_password.name + "@" + (*h)->Name();
  EXPECT_FALSE(Ssh(*lab, pw, "sudo -n -k id -u").has_value());
  // With -S sudo reads the password from standard input, up to the newline added here, and the
  // empty prompt keeps extra text out of the error output.
  auto with = RunLocal(lab->SshPath(), {pw, "sudo -S -k -p '' id -u"}, users->password + "\n");
  ASSERT_TRUE(with.has_value()) << with.error().What();
  EXPECT_EQ(*with, "0\n");
}

}  // namespace
}  // namespace rigkit::testing
