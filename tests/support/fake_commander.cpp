/*
 * Replaces real commands with scripted ones, so no process is started. Runner() gives a callable
 * that makes one FakeCmd per command, tied to the FakeCommander behind it. The command gathers its
 * settings until Start, which passes the finished call to Handle to be recorded and answered by
 * the handler. Wait then writes the reply's texts and turns its code into a result, so it needs a
 * successful Start first; Run does both. The recorded calls are shared by all these commands and
 * guarded by a mutex.
 */
#include "support/fake_commander.h"

#include <gtest/gtest.h>

#include "util/commander/text.h"

namespace rigkit::testing {

using namespace util::commander;

// Stays outside an anonymous namespace, because the friend declaration that opens the private
// Handle names rigkit::testing::FakeCmd.
class FakeCmd : public Cmd {
 public:
  FakeCmd(FakeCommander* owner, const Context& ctx, std::string program, std::vector<std::string> args)
      : owner_(owner), ctx_(ctx) {
    call_.program = std::move(program);
    call_.args = std::move(args);
  }

  std::shared_ptr<Writer> GetStderr() const override { return stderr_; }
  std::shared_ptr<Reader> GetStdin() const override { return stdin_; }
  std::shared_ptr<Writer> GetStdout() const override { return stdout_; }
  CmdInfo Info() const override { return {call_.program, call_.args}; }
  ExitResult Run() override {
    auto pid = Start();
    if (!pid) return {-1, Fail(pid.error())};
    return Wait();
  }
  // Accepted but not recorded in the FakeCall, so a test cannot assert on it.
  void SetCredential(std::uint32_t, std::uint32_t) override {}
  void SetDaemonize() override {}
  void SetProcessGroup() override {}
  void SetDeathSignal(int) override {}
  void SetEnv(const std::string& k, const std::string& v) override { call_.env.push_back(k + "=" + v); }
  void SetExtraFiles(std::vector<int>) override {}
  void SetInfo(const std::string& path, const std::vector<std::string>& args) override {
    call_.program = path;
    call_.args = args;
  }
  void SetStderr(std::shared_ptr<Writer> w) override { stderr_ = std::move(w); }
  void SetStdin(std::shared_ptr<Reader> r) override { stdin_ = std::move(r); }
  void SetStdout(std::shared_ptr<Writer> w) override { stdout_ = std::move(w); }
  Result<Pid> Start() override {
    auto text = [&] { return CommandText(call_.program, call_.args); };
    // An ended context fails before Handle, so the call is not recorded; a start_error comes from
    // the handler, so that call is.
    if (auto st = ctx_.Err(); !st) return Fail(Wrapf(st.error(), "failed to start command: `{}`", text()));
    if (stdin_) {
      call_.has_stdin = true;
      // Reads to the end before the handler runs, so the reader must reach its end or Start does
      // not return.
      auto all = ReadAll(*stdin_);
      if (all) call_.stdin_text = *all;
    }
    reply_ = owner_->Handle(call_);
    if (!reply_.start_error.empty()) {
      return Fail(Wrapf(Error(reply_.start_error), "failed to start command: `{}`", text()));
    }
    started_ = true;
    return 4242;
  }
  ExitResult Wait() override {
    if (!started_) return {-1, Fail(Error("not started"))};
    if (stdout_ && !reply_.out.empty()) (void)stdout_->Write(reply_.out);
    if (stderr_ && !reply_.err.empty()) (void)stderr_->Write(reply_.err);
    if (reply_.code != 0) {
      return {reply_.code, Fail(Wrapf(Errorf("exit status {}", reply_.code), "error running command: `{}`",
                                      CommandText(call_.program, call_.args)))};
    }
    return {0, Ok()};
  }

 private:
  FakeCommander* owner_;
  Context ctx_;
  FakeCall call_;
  FakeReply reply_;
  bool started_ = false;
  std::shared_ptr<Reader> stdin_;
  std::shared_ptr<Writer> stdout_, stderr_;
};

Commander FakeCommander::Runner() {
  return [this](const Context& ctx, const std::string& program, const std::vector<std::string>& args) -> CmdPtr {
    return std::make_unique<FakeCmd>(this, ctx, program, args);
  };
}

FakeReply FakeCommander::Handle(const FakeCall& call) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  // The lock is already released here, so a handler may itself call Calls() without deadlock.
  if (!handler_) {
    ADD_FAILURE() << "unexpected command: " << CommandText(call.program, call.args);
    return {.code = 127};
  }
  return handler_(call);
}

std::vector<FakeCall> FakeCommander::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeCommander::CallLines() const {
  std::vector<std::string> out;
  // Calls() takes the lock and returns a copy; holding mu_ here as well would deadlock.
  for (const auto& c : Calls()) {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    out.push_back(line);
  }
  return out;
}

}  // namespace rigkit::testing
