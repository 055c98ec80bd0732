// A scripted terminal: a pseudo-terminal pair the test holds the master side
// of. Code under test can use the slave side in-process, or a built program
// can be started with the slave as its controlling terminal and its standard
// input, output and error, so the test reads the questions and types the
// answers as an operator would.
//
//   testing::Pty pty;
//   ASSERT_TRUE(pty.Ok());
//   ASSERT_TRUE(pty.Start(ProgramPath("dravin-admin"), {"restart-node"}, {{"HOME", home}}));
//   pty.ReadUntil("Select");            // what the terminal shows so far
//   pty.Type("\r");
//   int code = pty.Wait();              // exit code, 128 + signal number
//
// A started program's "\n" reaches the test as "\n" (the terminal does not
// add carriage returns); whatever else the program does to the terminal
// (echo off for passwords, raw mode) is its own.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rigkit::testing {

class Pty {
 public:
  Pty();
  // Ends a started program that is still running (SIGKILL) and reaps it.
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool Ok() const { return master_ >= 0 && slave_ >= 0; }
  int Master() const { return master_; }
  int Slave() const { return slave_; }
  termios Settings() const;

  // Starts `path args…` (argv[0] is the path) in a session of its own with
  // this terminal as its controlling terminal. `env` changes the test's own
  // environment: a value replaces a variable, an empty value removes it.
  [[nodiscard]] Status Start(const std::string& path, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {});
  // Waits for the started program to end, collecting what it still shows;
  // the exit code, 128 plus the signal number, or -1 when nothing was
  // started or it did not end within `limit` (then it is killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(120));

  // Closes the terminal as a hung-up line or an ended SSH session does: the
  // program's session leader gets SIGHUP, and its later reads of the
  // terminal end and writes fail. Wait still waits for the program; nothing
  // more is seen.
  void HangUp();

  // Sends keys as typed on the terminal.
  void Type(std::string_view s) const;
  // Everything the terminal showed until `want` is among it, or until
  // `limit` passes (then the test fails on the content).
  std::string ReadUntil(std::string_view want, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whatever arrives within a short while (for asserting absence).
  std::string Drain();
  // All the terminal showed so far (since the last Forget).
  const std::string& Seen() const { return seen_; }
  void Forget() { seen_.clear(); }

 private:
  // Reads what is there within `waitMs`; false at end of output.
  bool readSome(int waitMs);

  int master_ = -1;
  int slave_ = -1;
  pid_t child_ = -1;
  std::string seen_;
};

}  // namespace rigkit::testing
