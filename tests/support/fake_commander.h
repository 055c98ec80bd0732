// A Commander for unit tests: records every command it makes and answers
// each from a handler, so a test can assert the exact commands sent.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/commander/commander.h"

namespace rigkit::testing {

// One command as the fake saw it when it was run.
struct FakeCall {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // SetEnv entries, "k=v"
  std::string stdin_text;        // everything its standard input held
  bool has_stdin = false;
};

// What a handled command does: output texts and an exit code; a non-zero
// code gives the usual "error running command" error.
struct FakeReply {
  std::string out;
  std::string err;
  int code = 0;
  // Start fails with this text when set.
  std::string start_error;
};

class FakeCommander {
 public:
  using Handler = std::function<FakeReply(const FakeCall&)>;

  // Unknown commands fail the test (an ADD_FAILURE) and exit 127.
  explicit FakeCommander(Handler handler = nullptr) : handler_(std::move(handler)) {}

  // The runner; it refers to this object, which must outlive it.
  util::commander::Commander Runner();

  std::vector<FakeCall> Calls() const;
  // Each call as one line: program and arguments joined by blanks.
  std::vector<std::string> CallLines() const;

 private:
  friend class FakeCmd;
  FakeReply Handle(const FakeCall& call);

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<FakeCall> calls_;
};

}  // namespace rigkit::testing
