// Connects and privilege checks of different hosts issued from many tasks at
// once: they overlap, while everything that may reach the operator takes
// its turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/connection_manager/parts.h"
#include "support/fake_commander.h"

namespace rigkit::config::connection_manager {
namespace {

using namespace std::chrono_literals;
using testing::FakeCall;
using testing::FakeCommander;
using testing::FakeReply;

// Lets its parties through only once `n` of them have arrived; false when
// they did not all arrive within a generous bound (work was serialised).
class Gate {
 public:
  explicit Gate(int n) : n_(n) {}
  // Arrivals are counted and never taken back, so an opened gate stays open: with n = 6 the sixth
  // caller wakes the five that wait, and a seventh would pass at once.
  bool Arrive() {
    std::unique_lock lock(mu_);
    if (++arrived_ >= n_) cv_.notify_all();
    // The predicate is tested before sleeping, so the last party passes without waiting for a
    // wake-up. A timeout returns false, which lets serialised work fail the test rather than hang
    // it.
    return cv_.wait_for(lock, 20s, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

// Counts tasks inside a section and keeps the most seen at one moment.
struct Overlap {
  std::atomic<int> now{0}, peak{0};
  void Enter() {
    int n = ++now;
    // Raises peak to n unless another task already stored as much. A failed exchange reloads p:
    // with n = 2 and p = 1 it stores 2, but if 3 got there first, p becomes 3 and the loop ends.
    for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
    }
    std::this_thread::sleep_for(20ms);  // widens the window a second task would hit
  }
  void Leave() { --now; }
};

// One attempt to start a master. A host tried first in batch mode and then at the terminal leaves
// two of these.
struct Start {
  std::string host, socket;
  bool interactive;
};

// One remote host: answers the manager's commands; needs sudo with
// `password` for anything beyond its login user.
struct FakeHost {
  std::string password;
  Gate* idGate = nullptr;  // `id -u` waits here when set
  // The lambda holds `this`, so a FakeHost must stay where it was built; the fixture keeps each
  // one behind a unique_ptr for that.
  FakeCommander runner{[this](const FakeCall& c) -> FakeReply {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    if (line == "echo ping") return {.out = "ping\n"};
    if (line == "id -u") {
      // A missed overlap becomes a failed command, so it reaches the test as a failed privilege
      // check.
      if (idGate != nullptr && !idGate->Arrive()) return {.err = "privilege checks did not overlap", .code = 1};
      return {.out = "1000\n"};
    }
    if (line == "id -u -n") return {.out = "op\n"};
    if (line == "sudo -n -k -l") return {.code = 1};
    // The password is expected on stdin with its newline: "pw" must arrive as "pw\n", else the
    // exit code is 1.
    if (line == "timeout --foreground 5 sudo -S -k -v") return {.code = c.stdin_text == password + "\n" ? 0 : 1};
    if (c.program == "which" || c.program == "test") return {.out = "/usr/bin/sudo\n"};
    return {.code = 1};
  }};
};

class gatedMaster final : public Master {
 public:
  gatedMaster(std::function<Status(bool)> start, std::string socket, util::commander::Commander runner,
             std::atomic<int>& stops)
      : start_(std::move(start)), socket_(std::move(socket)), runner_(std::move(runner)), stops_(stops) {}
  Status Start(const Context&) override { return start_(interactive_); }
  Status Stop(const Context&) override {
    ++stops_;
    return Ok();
  }
  const std::string& SocketPath() const override { return socket_; }
  util::commander::Commander Runner(const util::commander::Commander&) override { return runner_; }
  // Set by the fixture's NewMaster after construction and before the manager gets the master, so
  // Start sees the final value.
  bool interactive_ = false;

 private:
  std::function<Status(bool)> start_;
  std::string socket_;
  util::commander::Commander runner_;
  std::atomic<int>& stops_;
};

class ParallelConnectTest : public ::testing::Test {
 protected:
  std::shared_ptr<io::Manager> io = io::NewManager(std::make_shared<io::StringReader>(""),
                                                   std::make_shared<io::BufferWriter>(),
                                                   std::make_shared<io::BufferWriter>());
  // Filled by addHosts before any task runs. Tasks only look hosts up, which needs no lock; adding
  // one while connects run would be a data race.
  std::map<std::string, std::unique_ptr<FakeHost>> hosts;
  // Guards starts and prompts while tasks run. The tests read both without it once the tasks have
  // been joined.
  std::mutex mu;
  std::vector<Start> starts;
  std::vector<std::string> prompts;
  std::atomic<int> stops{0};
  // Shared by interactive starts and password prompts, so an ssh question that overlaps a sudo
  // question also pushes the peak above 1.
  Overlap atTerminal;
  // Decides a start: the host and whether ssh may ask the operator.
  std::function<Status(const std::string& host, bool interactive)> onStart = [](const std::string&, bool) {
    return Ok();
  };

  std::shared_ptr<ConnectionManager> make() {
    Parts p;
    p.NewMaster = [this](const MasterSpec& spec) {
      EXPECT_TRUE(spec.interactive.has_value()) << "every start says whether ssh may ask";
      std::string host = spec.target.Host;
      bool interactive = spec.interactive.value_or(true);
      auto m = std::make_unique<gatedMaster>(
          [this, host, socket = spec.socketPath](bool interactive) {
            {
              // The attempt is recorded before its outcome is known, so failed and blocked starts
              // count too. The lock must end before onStart: a start waiting at a Gate while
              // holding mu would keep the others from arriving.
              std::lock_guard lock(mu);
              starts.push_back({host, socket, interactive});
            }
            // Batch starts cannot reach the operator, so they stay out of the terminal count and
            // are free to overlap.
            if (!interactive) return onStart(host, false);
            atTerminal.Enter();
            Status st = onStart(host, true);
            atTerminal.Leave();
            return st;
          },
          spec.socketPath, hosts.at(host)->runner.Runner(), stops);
      m->interactive_ = interactive;
      return m;
    };
    p.NewConnection = [](auto&&...) { return nullptr; };
    p.DravinctlEnv = [](const Context&, const system::HostPtr& host, const util::commander::Commander&,
                        const auto&, auto*) -> Result<DravinctlUser> { return Fail(NewErrDravinctlNotInstalled(host)); };
    // Sudo is not wrapped around the commands: after the password check the fake host answers the
    // same runner as before.
    p.WithSudo = [](util::commander::Commander r, std::string) { return r; };
    return NewConnectionManagerWith(nullptr, util::commander::Commander{}, io, "/usr/bin/ssh", "/sess", 10, p);
  }

  // A name used again replaces its FakeHost, so the manager of an earlier case must be done with
  // the old one by then.
  system::HostList addHosts(const std::vector<std::string>& names, const std::string& password = "pw") {
    system::HostList out;
    for (const auto& n : names) {
      hosts[n] = std::make_unique<FakeHost>();
      hosts[n]->password = password;
      out.push_back(system::NewRemoteHost(n, "", "", "", "", std::nullopt));
    }
    return out;
  }

  PromptFunc prompt(std::string answer) {
    return [this, answer](std::string_view text) -> Result<std::string> {
      atTerminal.Enter();
      {
        std::lock_guard lock(mu);
        prompts.emplace_back(text);
      }
      atTerminal.Leave();
      return answer;
    };
  }

  // Runs `fn` for every host from `tasksPerHost` tasks each, all at once.
  std::vector<Status> together(const system::HostList& hs, int tasksPerHost,
                               const std::function<Status(const system::HostPtr&)>& fn) {
    // Sized up front so that each task writes an element of its own, with no lock and no
    // reallocation.
    std::vector<Status> results(hs.size() * tasksPerHost, Ok());
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < results.size(); ++i) {
      // The index is copied because the loop moves on while the task runs. With 6 hosts and 2
      // tasks each, tasks 0 and 6 both take the first host.
      tasks.emplace_back([&, i] { results[i] = fn(hs[i % hs.size()]); });
    }
    return results;
  }
};

TEST_F(ParallelConnectTest, DifferentHostsConnectAndCheckAtOnceWithOneMasterEach) {
  auto hs = addHosts({"h1", "h2", "h3", "h4", "h5", "h6"});
  // Needs one start from each host at the same moment. A manager that connected hosts in turn
  // would leave the first start waiting until the gate times out.
  Gate startGate(static_cast<int>(hs.size()));
  onStart = [&](const std::string&, bool) -> Status {
    if (!startGate.Arrive()) return Fail(Error("connects did not overlap"));
    return Ok();
  };
  auto cm = make();
  // Two tasks per host: the second shares the first one's master.
  for (const auto& st : together(hs, 2, [&](const auto& h) { return cm->Connect(Context::Background(), h); })) {
    EXPECT_TRUE(st) << st.error().What();
  }
  // Twelve Connect calls, six starts: the second task of a host must not start a master of its
  // own.
  ASSERT_EQ(starts.size(), hs.size());
  std::vector<std::string> sockets;
  for (const auto& s : starts) {
    EXPECT_FALSE(s.interactive) << s.host;
    sockets.push_back(s.socket);
  }
  // Which host gets which number depends on scheduling, so only the set is compared: no number
  // used twice, none skipped. Sorting as text works while the numbers have one digit.
  std::sort(sockets.begin(), sockets.end());
  EXPECT_EQ(sockets, (std::vector<std::string>{"/sess/1.socket", "/sess/2.socket", "/sess/3.socket",
                                               "/sess/4.socket", "/sess/5.socket", "/sess/6.socket"}));

  Gate idGate(static_cast<int>(hs.size()));
  // Set after the connects and before the next tasks begin, so they read the pointer without a
  // lock. One task per host then gives the gate exactly six arrivals.
  for (auto& [name, h] : hosts) h->idGate = &idGate;
  for (const auto& st : together(hs, 1, [&](const auto& h) {
         return cm->SetPrivilege(Context::Background(), h, Privilege::None, prompt(""));
       })) {
    EXPECT_TRUE(st) << st.error().What();
  }

  ASSERT_TRUE(cm->Close(Context::Background()));
  EXPECT_EQ(stops.load(), static_cast<int>(hs.size()));
}

// Hosts b and d cannot be logged into in batch mode (ssh would have to ask
// the operator) and need a sudo password, the same on both.
TEST_F(ParallelConnectTest, OnlyHostsThatMustAskGoToTheTerminalOneAtATime) {
  struct Case {
    std::string name;
    bool interactive;
  } cases[] = {{"interactive run", true}, {"non-interactive run", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture outlives a case, so its records are emptied here. The terminal peak is not, and
    // only the first case reads it.
    starts.clear();
    prompts.clear();
    io->SetInteractive(c.interactive);
    auto hs = addHosts({"a", "b", "c", "d"}, "shared");
    onStart = [](const std::string& host, bool interactive) -> Status {
      if (!interactive && (host == "b" || host == "d")) {
        return Fail(Errorf("SSH Master process failed to start: {} asks for a password", host));
      }
      return Ok();
    };
    auto cm = make();
    // With one task per host, results follow the order of hs: 0 is a, 1 is b, 2 is c, 3 is d. The
    // index checks below rely on it.
    auto results = together(hs, 1, [&](const auto& h) -> Status {
      if (auto st = cm->Connect(Context::Background(), h); !st) return st;
      return cm->SetPrivilege(Context::Background(), h, Privilege::Root,
                              [&](std::string_view text) -> Result<std::string> {
                                if (!c.interactive) return io->PromptPassword(text);
                                return prompt("shared")(text);
                              });
    });
    std::map<std::string, std::vector<bool>> byHost;
    // Hosts interleave in starts, but a single task drives each one, so the attempts of one host
    // keep their order.
    for (const auto& s : starts) byHost[s.host].push_back(s.interactive);
    EXPECT_EQ(byHost["a"], std::vector<bool>{false});
    EXPECT_EQ(byHost["c"], std::vector<bool>{false});
    if (c.interactive) {
      for (const auto& st : results) EXPECT_TRUE(st) << st.error().What();
      EXPECT_EQ(byHost["b"], (std::vector<bool>{false, true}));
      EXPECT_EQ(byHost["d"], (std::vector<bool>{false, true}));
      // Every host asks for the password; the operator is asked once.
      ASSERT_EQ(prompts.size(), 1u);
      EXPECT_NE(prompts[0].find("does not have the privileges"), std::string::npos);
      // Three visits are counted here, the interactive starts of b and d and one password prompt,
      // and none may overlap another.
      EXPECT_EQ(atTerminal.peak.load(), 1) << "two tasks talked to the operator at once";
    } else {
      // Hosts a and c log in without questions and fail only when sudo needs a password that
      // nobody can type.
      for (size_t i : {0u, 2u}) {
        ASSERT_FALSE(results[i]);
        EXPECT_TRUE(Is(results[i].error(), io::ErrNoInput)) << results[i].error().What();
      }
      // Hosts b and d fail at the connect itself: the batch error comes back unchanged and no
      // interactive attempt follows.
      for (size_t i : {1u, 3u}) {
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().What(),
                  fmt::format("SSH Master process failed to start: {} asks for a password", hs[i]->Hostname()));
      }
      EXPECT_EQ(byHost["b"], std::vector<bool>{false});
      EXPECT_EQ(byHost["d"], std::vector<bool>{false});
    }
    ASSERT_TRUE(cm->Close(Context::Background()));
  }
}

TEST_F(ParallelConnectTest, AnInterruptEndsAWaitForAnotherTasksConnect) {
  auto hs = addHosts({"slow"});
  std::mutex release;
  // Used as a latch: the first start blocks on it until this thread, which must also be the one to
  // unlock it, lets go.
  release.lock();
  std::atomic<bool> entered{false};
  onStart = [&](const std::string&, bool) -> Status {
    // Set before blocking, so the main thread knows the first connect is under way when it
    // launches the second.
    entered = true;
    std::lock_guard wait(release);
    return Ok();
  };
  auto cm = make();
  std::jthread first([&] { EXPECT_TRUE(cm->Connect(Context::Background(), hs[0])); });
  while (!entered) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread second([&, ctx = ctx] {
    auto st = cm->Connect(ctx, hs[0]);
    EXPECT_FALSE(st) << "the interrupted wait reported success";
  });
  cancel();
  // Joined while the first start is still held, so only the cancellation can end this wait.
  // Released earlier, the second task could succeed by sharing the first one's master.
  second.join();
  release.unlock();
  first.join();
  EXPECT_EQ(starts.size(), 1u);
  ASSERT_TRUE(cm->Close(Context::Background()));
  // The interrupted task neither started a master nor dropped the one it waited for: Close finds
  // exactly one to stop.
  EXPECT_EQ(stops.load(), 1);
}

}  // namespace
}  // namespace rigkit::config::connection_manager
