// The manager over a pseudo-terminal, where its behaviour depends on a
// terminal being there: password prompts switch echo off, the spinner
// animates in place.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "io/manager.h"
#include "support/pty.h"

namespace rigkit::io {
namespace {

using namespace std::chrono_literals;

using rigkit::testing::Pty;

// Waits until the manager has switched echo off on the terminal.
void WaitForEchoOff(const Pty& pty) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while ((pty.Settings().c_lflag & ECHO) != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
}

TEST(TerminalPassword, ReadsWithoutEchoAndRestoresTheTerminal) {
  struct Case {
    const char* name;
    const char* typed;
    const char* want;
  };
  const Case cases[] = {
      {"line feed", "hunter2\n", "hunter2"},
      {"carriage return, translated on input", "hunter2\r", "hunter2"},
      {"blanks are part of the password", " pw with blanks \n", " pw with blanks "},
      {"empty answer", "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_TRUE(pty.Ok()) << "pseudo-terminals (posix_openpt) are needed for this test";
    // Start from a terminal that echoes and does not translate CR, so the
    // manager's own settings are what the test sees.
    termios start = pty.Settings();
    start.c_lflag |= ECHO | ICANON;
    start.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &start), 0);
    const termios before = pty.Settings();

    auto out = std::make_shared<BufferWriter>();
    Manager io(std::make_shared<FdReader>(pty.Slave()), out, std::make_shared<BufferWriter>());
    auto answer = std::async(std::launch::async, [&] { return io.PromptPassword("Sudo password"); });
    WaitForEchoOff(pty);
    pty.Type(c.typed);
    auto got = answer.get();
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(out->Contents(), "Sudo password: ");

    // Only the line end was echoed, never the password.
    const std::string shown = pty.Drain();
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("blanks"), std::string::npos) << shown;

    const termios after = pty.Settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

// A writer that notes whether the terminal still echoed when the prompt was
// written: an answer typed the moment the prompt shows must not be echoed.
class EchoAtPrompt final : public Writer {
 public:
  explicit EchoAtPrompt(const Pty& pty) : pty_(pty) {}
  Status Write(std::string_view data) override {
    if (data.find("Password") != std::string_view::npos) {
      echoing_ = (pty_.Settings().c_lflag & ECHO) != 0;
      written_ = true;
    }
    return Ok();
  }
  bool written_ = false;
  bool echoing_ = true;

 private:
  const Pty& pty_;
};

TEST(TerminalPassword, EchoIsOffBeforeThePromptShows) {
  Pty pty;
  ASSERT_TRUE(pty.Ok()) << "pseudo-terminals (posix_openpt) are needed for this test";
  termios start = pty.Settings();
  start.c_lflag |= ECHO | ICANON;
  ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &start), 0);
  auto out = std::make_shared<EchoAtPrompt>(pty);
  Manager io(std::make_shared<FdReader>(pty.Slave()), out, std::make_shared<BufferWriter>());
  auto answer = std::async(std::launch::async, [&] { return io.PromptPassword("Password"); });
  WaitForEchoOff(pty);
  pty.Type("s3cret\n");
  ASSERT_EQ(answer.get().value(), "s3cret");
  EXPECT_TRUE(out->written_);
  EXPECT_FALSE(out->echoing_);
}

TEST(TerminalPassword, RegisteredPasswordNeverShows) {
  Pty pty;
  ASSERT_TRUE(pty.Ok()) << "pseudo-terminals (posix_openpt) are needed for this test";
  auto out = std::make_shared<BufferWriter>();
  auto log = std::make_shared<BufferWriter>();
  Manager io(std::make_shared<FdReader>(pty.Slave()), out, log);
  io.SetVerbosity(3);
  auto answer = std::async(std::launch::async, [&] { return io.PromptPassword("Password"); });
  WaitForEchoOff(pty);
  pty.Type("t0ps3cret\n");
  const std::string pw = answer.get().value();
  io.Hide({pw});
  io.Debugf("sudo -S with {}", pw);
  ASSERT_TRUE(io.Println("using " + pw));
  EXPECT_EQ(out->Contents(), "Password: using *****\n");
  EXPECT_TRUE(log->Contents().ends_with(" sudo -S with *****\n"));
}

TEST(TerminalSpinner, AnimatesInPlaceAndStopsCleanly) {
  Pty pty;
  ASSERT_TRUE(pty.Ok()) << "pseudo-terminals (posix_openpt) are needed for this test";
  termios raw = pty.Settings();
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &raw), 0);

  auto log = std::make_shared<BufferWriter>();
  Manager io(std::make_shared<StringReader>(""), std::make_shared<FdWriter>(pty.Slave()), log);
  ASSERT_TRUE(io.TTY());
  io.SetVerbosity(1);
  io.Hide({"k3y"});

  ASSERT_TRUE(io.Spin("Installing with k3y"));
  const std::string first = "\x1b[37m⠋\x1b[0m Installing with ***** ";
  const std::string second = "\x1b[37m⠙\x1b[0m Installing with ***** ";
  // The second frame follows the first after erasing it: one backspace per
  // column drawn, then clear to the end of the line.
  const std::string erase = std::string(22 + 2, '\b') + "\x1b[K";
  std::string shown = pty.ReadUntil(second);
  EXPECT_TRUE(shown.starts_with(first + erase + second)) << shown;

  // A log line pauses the animation; it keeps running afterwards.
  io.Logf("while spinning");
  EXPECT_TRUE(log->Contents().ends_with(" while spinning\n"));
  pty.Forget();
  shown = pty.ReadUntil("⠋");
  EXPECT_NE(shown.find("Installing"), std::string::npos);

  // Retitling changes only the text.
  ASSERT_TRUE(io.Spin("Starting"));
  pty.Forget();
  shown = pty.ReadUntil(" Starting ");
  EXPECT_NE(shown.find(" Starting "), std::string::npos) << shown;

  // Any write stops it: the last frame is erased, then the text follows.
  ASSERT_TRUE(io.Succeed("done"));
  shown = pty.ReadUntil("✓ done\n");
  EXPECT_TRUE(shown.ends_with(std::string(11, '\b') + "\x1b[K✓ done\n")) << shown;
  pty.Forget();
  ASSERT_TRUE(io.Println("after"));
  shown = pty.Drain();
  EXPECT_EQ(shown, "after\n");
}

TEST(TerminalSpinner, InteractiveSectionStopsIt) {
  Pty pty;
  ASSERT_TRUE(pty.Ok()) << "pseudo-terminals (posix_openpt) are needed for this test";
  termios raw = pty.Settings();
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(pty.Slave(), TCSANOW, &raw), 0);
  Manager io(std::make_shared<StringReader>(""), std::make_shared<FdWriter>(pty.Slave()),
             std::make_shared<BufferWriter>());
  ASSERT_TRUE(io.Spin("Connecting"));
  pty.ReadUntil("Connecting");
  io.WithInteractive([&](bool interactive) {
    EXPECT_TRUE(interactive);
    pty.Drain();
    pty.Forget();
    // Nothing is drawn while the section talks to the terminal.
    EXPECT_EQ(pty.Drain(), "");
  });
}

TEST(TerminalDetection, FollowsTheOutputDescriptor) {
  Pty pty;
  ASSERT_TRUE(pty.Ok()) << "pseudo-terminals (posix_openpt) are needed for this test";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Manager io(std::make_shared<StringReader>(""), std::make_shared<FdWriter>(fds[1]), std::make_shared<BufferWriter>());
  EXPECT_FALSE(io.TTY());
  io.SetOutput(std::make_shared<FdWriter>(pty.Slave()), std::make_shared<BufferWriter>());
  EXPECT_TRUE(io.TTY());
  io.SetTTY(false);
  EXPECT_FALSE(io.TTY());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace rigkit::io
