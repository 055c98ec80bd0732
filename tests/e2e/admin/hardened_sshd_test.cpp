// dravin-admin against hosts whose sshd is hardened as operators harden it:
// one session per connection, or idle sessions closed after a few seconds. Each
// listens on port 2201 of an address of its own; port 22 of that address
// holds a decoy sshd that accepts the lab's login, runs nothing and records
// what it is asked for, which is where a command that fell back to ssh's
// own defaults would go.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/admin/admin_lab.h"
#include "support/text_match.h"

namespace rigkit::e2e::admin {
namespace {

testing::SshHostOptions Hardened(testing::SshHostOptions opts) {
  opts.in_netns = true;
  opts.port = 2201;
  opts.decoy_on_22 = true;
  return opts;
}

// list-nodes and put-file work on every such host as on any other, with the
// default sessions per host and with the least allowed, and nothing reaches
// a decoy.
TEST(AdminHardenedSshd, ListNodesAndPutFileWorkAndNothingGoesElsewhere) {
  auto lab = AdminLab::CreateWithHostOptions(2, {{0, Hardened({.max_sessions = 1})},
                                                 {1, Hardened({.sshd_lines = {"ChannelTimeout session:*=5"}})}});
  ASSERT_TRUE(lab) << lab.error().What();
  auto ids = (*lab)->Reset({{.host = 0, .role = "Master"}, {.host = 1, .role = "Leaf", .group = 1}});
  ASSERT_TRUE(ids) << ids.error().What();
  char tmpl[] = "/tmp/rigkit-hardened-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeDir{dir};
  ::chmod(dir.c_str(), 0777);
  const std::string source = dir + "/source.txt";
  std::ofstream(source) << "payload\n";
  ::chmod(source.c_str(), 0644);

  const std::vector<std::vector<std::string>> sessionFlags = {{}, {"--ssh-max-sessions", "3"}};
  int run = 0;
  for (const auto& flags : sessionFlags) {
    SCOPED_TRACE(::testing::PrintToString(flags));
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"list-nodes", "--json"});
    auto r = (*lab)->Admin(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.at("nodes").size(), 2u) << r.out;

    for (size_t h = 0; h < 2; ++h) {
      const std::string target = fmt::format("{}/copy-{}-{}", dir, ++run, h);
      args = flags;
      args.insert(args.end(), {"put-file", "--host", (*lab)->Hostname(h), "-s", source, "-t", target, "--yes"});
      r = (*lab)->Admin(args);
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      std::ifstream in(target);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "payload\n") << target;
    }
  }
  for (size_t h = 0; h < 2; ++h) EXPECT_EQ((*lab)->Ssh(h).DecoyCommands(), "") << (*lab)->SimHost(h);
}

}  // namespace
}  // namespace rigkit::e2e::admin
