// The command line the SSH runner sends is read by the remote account's
// login shell, which is not always a POSIX one. Each case is sent through
// the runner, and the text ssh would hand to the remote side is run under
// every login shell an operator may have, which must pass the words on to
// the program unchanged.
#include <unistd.h>

#include <gtest/gtest.h>

#include "ssh/ssh_cmd.h"
#include "support/fake_commander.h"
#include "support/scratch_dir.h"
#include "util/commander/exec_cmd.h"

namespace rigkit::ssh {
namespace {

using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;
using util::commander::BufferWriter;
using util::commander::Commander;

using Args = std::vector<std::string>;

// The remote side's text: the words after the host, joined by blanks, as
// ssh joins them.
std::string RemoteText(const Args& sshArgs, const std::string& host) {
  std::string text;
  bool after = false;
  for (size_t i = 0; i < sshArgs.size(); ++i) {
    if (after) {
      if (!text.empty()) text += ' ';
      text += sshArgs[i];
    } else if (sshArgs[i] == "--" && i + 1 < sshArgs.size() && sshArgs[i + 1] == host) {
      after = true;
      ++i;
    }
  }
  return text;
}

struct Shell {
  std::string name, path;
};

const Shell kShells[] = {
    {"sh", "/bin/sh"},           {"dash", "/usr/bin/dash"}, {"bash", "/bin/bash"},
    {"zsh", "/usr/bin/zsh"},     {"tcsh", "/usr/bin/tcsh"}, {"fish", "/usr/bin/fish"},
};

TEST(LoginShellTest, EveryLoginShellRunsTheCommandWithItsWordsUnchanged) {
  std::string everyByte;
  for (int c = 1; c < 256; ++c) everyByte += static_cast<char>(c);
  struct Case {
    std::string name;
    Args words;
  };
  const Case cases[] = {
      {"plain", {"two words", "$HOME `id`", "", "*", "~", "a;b|c&", "{a,b}", "#x", "ünï"}},
      {"quote", {"it's", "'", "''"}},
      {"backslash", {"a\\b", "a\\\\b", "a\\", "\\'", "\\"}},
      {"newline", {"select 1;\nselect 2", "\n", "end\n"}},
      {"history", {"!!", "a!b", "!"}},
      {"printf-like", {"%s", "%%", "-n", "-v", "\\n", "\\0101", "\\c"}},
      {"mixed", {"it's a\\b\nc!d %s"}},
      {"control", {"\r", "\t", "\x1b[0m", "\x7f"}},
      {"every byte", {everyByte}},
  };
  testing::ScratchDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommander fake{[](const FakeCall&) { return FakeReply{}; }};
    auto sem = std::make_shared<Semaphore>(1);
    Commander remote = Execer({.Host = "h1"}, "/usr/bin/ssh", "/s/1.socket", sem)(fake.Runner());
    Args args = {"-c", "for a do printf '[%s]' \"$a\"; done", "sh"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    ASSERT_TRUE(remote(Context::Background(), "sh", args)->Run().ok());
    ASSERT_EQ(fake.Calls().size(), 1u);
    const std::string text = RemoteText(fake.Calls()[0].args, "h1");
    ASSERT_FALSE(text.empty());
    std::string want;
    for (const auto& w : c.words) want += "[" + w + "]";
    for (const auto& shell : kShells) {
      SCOPED_TRACE(shell.name);
      if (access(shell.path.c_str(), X_OK) != 0) {
        ADD_FAILURE() << shell.path << " is missing: scripts/install-deps.sh installs it";
        continue;
      }
      auto cmd = util::commander::NewCommander({util::commander::Execer})(Context::Background(), shell.path,
                                                                          {"-c", text});
      // A shell keeps its own files under the home; none of the machine's.
      cmd->SetEnv("HOME", home.Dir());
      cmd->SetEnv("XDG_CONFIG_HOME", home.Path("config"));
      cmd->SetEnv("XDG_DATA_HOME", home.Path("data"));
      auto out = std::make_shared<BufferWriter>();
      auto err = std::make_shared<BufferWriter>();
      cmd->SetStdout(out);
      cmd->SetStderr(err);
      auto r = cmd->Run();
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().What()) << "\n" << err->Contents() << "\n" << text;
      EXPECT_EQ(out->Contents(), want) << err->Contents() << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace rigkit::ssh
