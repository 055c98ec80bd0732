// Bringing a list of hosts up at once: the hosts overlap, yet every caller
// sees them in list order, and a failed connect stops any raise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "io/manager.h"
#include "io/streams.h"
#include "rigkit/config/connection_manager/connect_many.h"

namespace rigkit::config::connection_manager {
namespace {

using namespace std::chrono_literals;

// Connects after a per-host delay; fails the hosts it is told to.
class slowManager final : public ConnectionManager {
 public:
  // Hosts without an entry take 5 ms to connect.
  std::map<std::string, std::chrono::milliseconds> delay;
  std::set<std::string> unreachable, noSudo;
  // Atomic because Connect runs on several threads at once; peak keeps the highest number of
  // connects that were in flight together.
  std::atomic<int> inFlight{0}, peak{0};
  // Guards raised, which SetPrivilege may append to from several threads.
  std::mutex mu;
  std::vector<std::string> raised;

  Status Close(const Context&) override { return Ok(); }
  Status Connect(const Context&, const system::HostPtr& host) override {
    int n = ++inFlight;
    // Raises peak to n unless it is that high already. A failed exchange loads the current peak
    // into p and the test runs again: with n 3 and p 1, another thread storing 2 makes p 2, and
    // the next round stores 3.
    for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
    }
    // The lookup with [] runs only for a key that is present, so it does not insert into a map
    // that other threads are reading.
    std::this_thread::sleep_for(delay.contains(host->Hostname()) ? delay[host->Hostname()] : 5ms);
    --inFlight;
    if (unreachable.contains(host->Hostname())) return Fail(Errorf("no route to {}", host->Hostname()));
    return Ok();
  }
  Result<std::shared_ptr<system::connection::Connection>> Connection(const system::HostPtr&) override {
    return Fail(Error("unused"));
  }
  Result<std::string> ControlPath(const system::HostPtr&) override { return Fail(Error("unused")); }
  Result<util::commander::Commander> HostRunner(const system::HostPtr&) override { return Fail(Error("unused")); }
  Status SetPrivilege(const Context&, const system::HostPtr& host, Privilege, const PromptFunc&) override {
    std::lock_guard lock(mu);
    // Recorded before the refusal, so raised lists the attempts, including those that fail.
    raised.push_back(host->Hostname());
    if (noSudo.contains(host->Hostname())) return Fail(Errorf("sudo refused on {}", host->Hostname()));
    return Ok();
  }
};

system::HostList hostsNamed(std::initializer_list<const char*> names) {
  system::HostList out;
  for (const char* n : names) out.push_back(system::NewRemoteHost(n, "", "", "", "", std::nullopt));
  return out;
}

// Each test gets a new fixture, so delays, failures and recorded raises do not carry over.
class ConnectManyTest : public ::testing::Test {
 protected:
  std::shared_ptr<io::Manager> io = io::NewManager(std::make_shared<io::StringReader>(""),
                                                   std::make_shared<io::BufferWriter>(),
                                                   std::make_shared<io::BufferWriter>());
  slowManager cm;
};

TEST_F(ConnectManyTest, HostsOverlapButAreReportedInListOrderWithTheirOwnFailure) {
  // The first host is the slowest: a report in arrival order would start
  // with the last one.
  auto hosts = hostsNamed({"h0", "h1", "h2", "h3"});
  cm.delay = {{"h0", 200ms}, {"h1", 100ms}, {"h2", 5ms}, {"h3", 5ms}};
  cm.unreachable = {"h1"};
  cm.noSudo = {"h3"};
  std::vector<std::string> seen;
  ConnectAndRaise(Context::Background(), cm, *io, hosts, Privilege::Root, 8,
                  [&](std::size_t i, const HostOutcome& got) {
                    std::string tag = hosts[i]->Hostname();
                    // Up is asked first, and a host that is not up failed either to connect or, if
                    // it did connect, to be raised. The callback appends to seen without a lock
                    // and so relies on reports coming one at a time.
                    tag += got.Up() ? ":up" : !got.Connected ? ":no-connect" : ":no-raise";
                    seen.push_back(tag);
                  });
  EXPECT_EQ(seen, (std::vector<std::string>{"h0:up", "h1:no-connect", "h2:up", "h3:no-raise"}));
  EXPECT_GT(cm.peak.load(), 1) << "the connects ran one after the other";
  // Compared as a set, because the order in which the hosts are raised is not part of what is
  // promised.
  std::set<std::string> raised(cm.raised.begin(), cm.raised.end());
  EXPECT_EQ(raised, (std::set<std::string>{"h0", "h2", "h3"})) << "an unconnected host is never raised";
}

TEST_F(ConnectManyTest, ConnectThenRaiseAllRaisesNothingUnlessEveryHostConnected) {
  auto hosts = hostsNamed({"a", "b", "c"});
  // Two hosts fail, and the error must mention b, which comes first in the list.
  cm.unreachable = {"b", "c"};
  Status st = ConnectThenRaiseAll(Context::Background(), cm, *io, hosts, Privilege::Root, 8);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("no route to b"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(cm.raised.empty());

  cm.unreachable.clear();
  // Here too the error must name b. All three raises are still expected, so c is tried although b
  // was refused.
  cm.noSudo = {"c", "b"};
  st = ConnectThenRaiseAll(Context::Background(), cm, *io, hosts, Privilege::Root, 1);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("sudo refused on b"), std::string::npos) << st.error().Message();
  EXPECT_EQ(cm.raised.size(), 3U);
}

TEST_F(ConnectManyTest, ACancelledRunReportsEveryHostAsNotConnected) {
  auto hosts = hostsNamed({"x", "y"});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::vector<bool> up;
  ConnectAndRaise(ctx, cm, *io, hosts, Privilege::None, 4,
                  [&](std::size_t, const HostOutcome& got) { up.push_back(got.Up()); });
  // A host that was not tried is still reported: the result holds two false entries and is not
  // empty.
  EXPECT_EQ(up, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace rigkit::config::connection_manager
