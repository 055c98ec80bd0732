/*
 * Builds a lab of loopback SSH hosts running a simulated dravinctl, runs the built programs
 * against it and reads back the calls the simulator logged. Creation registers the hosts, then
 * snapshots three directories and notes the length of the call log. Before each test the suite
 * calls Renew, which ends leftover processes and restores those snapshots, and then Reset, which
 * lays out the cluster. callsBefore_ marks where in the log the current test's calls begin, and
 * the call queries all read from there.
 */
#include "e2e/admin/admin_lab.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <fmt/core.h>

#include "support/program_home.h"
#include "util/commander/commander.h"
#include "util/commander/exec_cmd.h"
#include "util/commander/stream.h"
#include "world.h"

namespace rigkit::e2e::admin {

std::string AdminPath() { return std::string(RIGKIT_BINARY_DIR) + "/src/dravin-admin"; }

// Reset returns IDs in this order, so in the suite ids_[0] is the master, ids_[1] the aggregator
// and ids_[2] to ids_[5] the leaves.
std::vector<NodeSpec> StandardCluster() {
  return {
      {.host = 0, .role = "Master", .port = 3306},   {.host = 0, .role = "Aggregator", .port = 3307},
      {.host = 1, .role = "Leaf", .port = 3306, .group = 1}, {.host = 1, .role = "Leaf", .port = 3307, .group = 2},
      {.host = 2, .role = "Leaf", .port = 3306, .group = 1}, {.host = 2, .role = "Leaf", .port = 3307, .group = 2},
  };
}

Result<std::unique_ptr<AdminLab>> AdminLab::Create(int n, const std::optional<testing::PackageView>& view) {
  std::map<size_t, testing::SshHostOptions> opts;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) opts[i].package_view = view;
  return CreateWithHostOptions(n, std::move(opts));
}

// Any failing step returns early and drops the half-built lab; its destructor then removes the
// home directory if one had been made by that point.
Result<std::unique_ptr<AdminLab>> AdminLab::CreateWithHostOptions(int n, std::map<size_t, testing::SshHostOptions> opts) {
  std::unique_ptr<AdminLab> lab(new AdminLab());
  auto ssh = testing::SshLab::Create();
  if (!ssh) return Fail(Wrap(ssh.error(), "loopback sshd hosts (need root and sshd)"));
  lab->ssh_ = std::move(*ssh);
  auto users = testing::EnsureSudoUsers();
  if (!users) return Fail(Wrap(users.error(), "sudo test users"));
  lab->users_ = *users;
  auto world = testing::DravinctlWorld::Create();
  if (!world) return Fail(Wrap(world.error(), "the dravinctl simulator's world"));
  lab->world_.emplace(std::move(*world));

  char tmpl[] = "/tmp/rigkit-admin-XXXXXX";
  // mkdtemp replaces the X's in tmpl in place, so from here on tmpl holds the real path.
  if (::mkdtemp(tmpl) == nullptr) return Fail(Error("mkdtemp failed"));
  lab->home_ = tmpl;
  ::chmod(tmpl, 0755);
  // mkdir makes one level at a time, so /config has to come before /config/dravin-rigkit.
  for (const char* d : {"/run", "/tmp", "/config", "/config/dravin-rigkit", "/data", "/cache"}) {
    ::mkdir((lab->home_ + d).c_str(), 0700);
  }
  // The suite runs as root only when its configuration says so.
  std::ofstream(lab->home_ + "/config/dravin-rigkit/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";

  for (int i = 1; i <= n; ++i) {
    const std::string name = fmt::format("host{}", i);
    // Names count from 1 and options from 0: host1 takes opts[0]. A host without an entry gets
    // default options from operator[].
    testing::SshHostOptions hostOpts = opts[static_cast<size_t>(i - 1)];
    hostOpts.name = name;
    auto h = lab->ssh_->AddHost(hostOpts);
    if (!h) return Fail(h.error());
    if (auto st = lab->world_->AddHost(name, {(*h)->Address()}); !st) return Fail(st.error());
    lab->hosts_.push_back(*h);
    // The simulated dravinctl runs as the login user, so level 2 needs no
    // sudo; its configuration names the world and the host it plays.
    const std::string cfg = fmt::format("{}/{}-dravinctl.hcl", lab->world_->Dir(), name);
    std::ofstream(cfg) << lab->world_->ConfigLine(name) << "\n";
    ::chmod(cfg.c_str(), 0644);
    const testing::SudoUser login = lab->users_.login;
    if (auto st = lab->world_->Update([&](testing::sim::World& w) -> Status {
          auto& env = w.hosts[name].env;
          env.user = login.name;
          env.uid = login.uid;
          env.gid = login.gid;
          return Ok();
        });
        !st) {
      return Fail(st.error());
    }
    // Config runs with Env(), so home_ and ssh_ must be set by now. The address registered here is
    // the one Hostname() gives, which Reset uses as each node's memberHost.
    auto r = lab->Config({"register-host", "--yes", "--host",
                          fmt::format("{}@{}:{}", lab->ssh_->LoginUser(), (*h)->Address(), (*h)->Port()), "-i",
                          lab->ssh_->IdentityFile(), "--dravinctl-path", testing::DravinctlSimPath(),
                          "--dravinctl-config-path", cfg});
    if (r.code != 0) return Fail(Errorf("register-host {}: {}{}", name, r.out, r.err));
  }
  // Taken only after every host is registered, so that restoring them in Renew brings the
  // registrations back too.
  for (const std::string& dir : {lab->home_, lab->world_->Dir(), lab->ssh_->Dir()}) {
    auto snap = testing::DirSnapshot::Take(dir);
    if (!snap) return Fail(snap.error());
    lab->made_.push_back(std::move(*snap));
  }
  // Calls logged while the hosts were being registered fall before this mark and stay out of
  // Calls(). The count is kept separately because Reset moves callsBefore_, and Renew has to
  // return to this one.
  auto calls = lab->world_->Calls();
  lab->callsWhenMade_ = calls ? static_cast<int64_t>(calls->size()) : 0;
  lab->callsBefore_ = lab->callsWhenMade_;
  return lab;
}

AdminLab::~AdminLab() {
  std::error_code ec;
  // home_ is empty when creation failed before mkdtemp. The error_code overload reports a failed
  // removal without throwing out of the destructor.
  if (!home_.empty()) std::filesystem::remove_all(home_, ec);
}

std::map<std::string, std::string> AdminLab::Env() const {
  auto env = testing::ProgramHomeEnv(home_);
  // The lab's own directory comes first, so its ssh wrappers are found before the system's
  // programs.
  env["PATH"] = ssh_->BinDir() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  env["DRAVIN_PASSWORD"] = "";
  return env;
}

// Empties the world in one update, then adds the nodes one by one. The host entries and their env
// stay, since Create set them up. If a node cannot be added, those added before it remain.
Result<std::vector<std::string>> AdminLab::Reset(const std::vector<NodeSpec>& nodes) {
  auto st = world_->Update([](testing::sim::World& w) -> Status {
    for (auto& [name, h] : w.hosts) {
      h.nodes.clear();
      h.apiVersion.reset();
      h.version.reset();
    }
    w.cluster.members.clear();
    w.faults.clear();
    w.startupPolls = 0;
    return Ok();
  });
  if (!st) return Fail(st.error());
  std::vector<std::string> ids;
  for (const auto& n : nodes) {
    // The spec's host is 0-based: host 1 is the simulator's "host2". An empty role is stored as
    // "Unknown".
    auto id = world_->AddNode(SimHost(n.host), {.dravinId = n.id,
                                                .role = n.role.empty() ? "Unknown" : n.role,
                                                .port = n.port,
                                                .processState = n.processState,
                                                .availabilityGroup = n.group,
                                                .memberHost = Hostname(n.host)});
    if (!id) return Fail(id.error());
    ids.push_back(*id);
  }
  std::error_code ec;
  // A cache file that does not exist is no error here, and ec keeps other failures from throwing.
  std::filesystem::remove(CacheFile(), ec);
  // The log is not cut; the mark moves to its end, so with 12 calls logged the next one, at index
  // 12, is the first that RawCalls returns.
  auto calls = world_->Calls();
  callsBefore_ = calls ? static_cast<int64_t>(calls->size()) : 0;
  return ids;
}

testing::ProcessResult AdminLab::Admin(const std::vector<std::string>& args, const std::string& input) const {
  return testing::RunProcess(AdminPath(), args, {.env = Env(), .input = input});
}

// A destructor cannot return the status, so it is dropped. Reset empties the faults as well.
FaultsClearedAtEnd::~FaultsClearedAtEnd() { (void)lab.World().ClearFaults(); }

testing::ProcessResult SignalWhen(const std::string& program, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env, const std::function<bool()>& ready,
                                  int signal, std::chrono::milliseconds settle, const std::string& never) {
  auto cmd = util::commander::LocalCommander()(Context::Background(), program, args);
  for (const auto& [k, v] : env) cmd->SetEnv(k, v);
  auto out = std::make_shared<util::commander::BufferWriter>();
  auto err = std::make_shared<util::commander::BufferWriter>();
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  auto pid = cmd->Start();
  if (!pid) return {.code = -1, .out = "", .err = pid.error().What()};
  bool seen = false;
  // 1200 rounds of 50 ms make the minute. ready is asked before each sleep, so a condition that
  // already holds costs no wait.
  for (int n = 0; n < 1200 && !(seen = ready()); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!seen) {
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    (void)cmd->Wait();
    return {.code = -1, .out = out->Contents(), .err = never + "\n" + err->Contents()};
  }
  std::this_thread::sleep_for(settle);
  ::kill(static_cast<pid_t>(*pid), signal);
  // The buffers are read after Wait, once the program has ended, so they include what it printed
  // in response to the signal.
  auto result = cmd->Wait();
  return {.code = result.code, .out = out->Contents(), .err = err->Contents()};
}

testing::ProcessResult AdminLab::InterruptDuring(const std::vector<std::string>& args, size_t i,
                                                 const std::string& subcommand, int signal) const {
  // Only this run's calls: an earlier run's held-back call may still be
  // running.
  const size_t before = RawCalls().size();
  // A log that cannot be read looks empty through RawCalls, so this gives false and the next poll
  // tries again. With 5 calls before the run, the search starts at index 5.
  auto running = [&] {
    auto calls = RawCalls();
    for (size_t k = before; k < calls.size(); ++k) {
      const auto& c = calls[k];
      if (c.host == SimHost(i) && c.subcommand == subcommand && c.endUs == 0) return true;
    }
    return false;
  };
  return SignalWhen(AdminPath(), args, Env(), running, signal, std::chrono::milliseconds(0), "the call never came");
}

testing::ProcessResult AdminLab::Config(const std::vector<std::string>& args) const {
  return testing::RunProcess(std::string(RIGKIT_BINARY_DIR) + "/src/dravin-rigkit-config", args, {.env = Env()});
}

// BatchMode makes ssh fail instead of prompting, so a test cannot hang waiting for a password. An
// index out of range throws from at().
Result<std::string> AdminLab::RunOn(size_t i, const std::string& command) const {
  return testing::RunLocal(ssh_->SshPath(), {"-oBatchMode=yes", hosts_.at(i)->Name(), command});
}

std::vector<testing::SimCall> AdminLab::RawCalls() const {
  auto calls = world_->Calls();
  if (!calls) return {};
  // The clamp covers a log shorter than the mark: with a mark of 7 and 4 calls, the range starts
  // at 4 and is empty instead of running past the end.
  return {calls->begin() + std::min<int64_t>(callsBefore_, static_cast<int64_t>(calls->size())), calls->end()};
}

std::vector<std::string> AdminLab::Calls() const {
  std::vector<std::string> out;
  for (const auto& c : RawCalls()) out.push_back(c.host + ": " + testing::SubcommandLine(c));
  return out;
}

std::vector<std::string> AdminLab::CallsOf(const std::string& subcommand) const {
  std::vector<std::string> out;
  for (const auto& c : Calls()) {
    // The ": " ties the match to the start of the subcommand, right after the host. It compares a
    // prefix, so a longer subcommand that begins with the same text is found too.
    if (c.find(": " + subcommand) != std::string::npos) out.push_back(c);
  }
  return out;
}

Status AdminLab::StartStoppedHosts() {
  for (auto* h : hosts_) {
    if (h->Running()) continue;
    if (auto st = h->Start(); !st) return Fail(Wrap(st.error(), "the sshd of " + h->Name()));
  }
  return Ok();
}

// The file as far as it can be read: a process that ends while it is read
// fails the read (ESRCH), which a stream would throw for.
std::string ReadProcFile(int pid, const char* name) {
  const std::string path = fmt::format("/proc/{}/{}", pid, name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    // Files in /proc report no useful size, so this reads until read returns 0. An error other
    // than EINTR ends the loop and keeps what was read so far.
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  return out;
}

namespace {

// "ab\0cd\0" gives "ab" and "cd", with no empty piece after the final NUL. A last piece without a
// NUL is kept, since min turns npos into the size, and empty arguments between two NULs are kept
// as well.
std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size();) {
    const size_t end = std::min(s.find('\0', at), s.size());
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

struct ProcInfo {
  int ppid = 0;
  char state = '?';
  std::vector<std::string> argv, environ;
};

// The table is not a single moment's picture: processes may come and go during the scan. One that
// ends before its stat is read gives an empty string and is skipped.
std::map<int, ProcInfo> Processes() {
  std::map<int, ProcInfo> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const int pid = std::stoi(name);
    const std::string stat = ReadProcFile(pid, "stat");
    // The command's name, in parentheses, may hold anything: the fields
    // follow its last ')'.
    const size_t close = stat.rfind(')');
    // For "7 (sh) S 1 ..." close is 5, the state is at 7 and the parent's pid starts at 9. The
    // length check keeps both offsets inside the string.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    ProcInfo p;
    p.state = stat[close + 2];
    p.ppid = std::atoi(stat.c_str() + close + 4);
    p.argv = SplitNul(ReadProcFile(pid, "cmdline"));
    p.environ = SplitNul(ReadProcFile(pid, "environ"));
    out.emplace(pid, std::move(p));
  }
  return out;
}

std::string Describe(int pid, const ProcInfo& p) {
  std::string line = fmt::format("{}", pid);
  for (const auto& a : p.argv) line += " " + a;
  return line;
}

}  // namespace

// Picks the leftovers from one process table, kills them, then polls until each is gone or a
// zombie.
Status AdminLab::StopLeftProcesses() {
  // What a test leaves running holds what the next one waits on: a program
  // an ASSERT left behind holds its locks, an ssh master its session, a
  // command on a host the simulator's world. Such a process is one that
  // runs with the lab's home (the programs, and what they start: an ssh
  // master keeps the environment it was started with), one under the sshd
  // of a host (a session), not that sshd itself, or one a session on a
  // host left behind (sshd told it where it was reached).
  const std::string homeVar = "HOME=" + home_;
  const std::string sshDir = ssh_->Dir() + "/";
  std::vector<std::string> reached;
  // SSH_CONNECTION lists the client's address and port, then the server's, so its end tells which
  // host was reached. The leading space makes the address match whole.
  for (const auto* h : hosts_) reached.push_back(fmt::format(" {} {}", h->Address(), h->Port()));
  auto fromSession = [&](const ProcInfo& p) {
    for (const auto& e : p.environ) {
      if (!e.starts_with("SSH_CONNECTION=")) continue;
      for (const auto& r : reached) {
        if (e.ends_with(r)) return true;
      }
    }
    return false;
  };
  // A host's sshd is known by its -f option naming a file under the lab's ssh directory. It must
  // be spared, as the hosts stay up between tests. Writing k + 1 < size avoids unsigned underflow
  // for an empty argv.
  auto isDaemon = [&](const ProcInfo& p) {
    for (size_t k = 0; k + 1 < p.argv.size(); ++k) {
      if (p.argv[k] == "-f" && p.argv[k + 1].starts_with(sshDir)) return true;
    }
    return false;
  };
  auto left = [&](const std::map<int, ProcInfo>& procs) {
    std::map<int, ProcInfo> out;
    for (const auto& [pid, p] : procs) {
      if (pid == ::getpid() || p.state == 'Z' || isDaemon(p)) continue;
      bool ours = std::ranges::find(p.environ, homeVar) != p.environ.end() || fromSession(p);
      // Bounded by the number of processes: a parent chain has no loop,
      // but a table read while processes come and go need not show one.
      for (int up = p.ppid, n = 0; !ours && up > 1 && n < 4096; ++n) {
        auto it = procs.find(up);
        if (it == procs.end()) break;
        ours = isDaemon(it->second);
        up = it->second.ppid;
      }
      if (ours) out.emplace(pid, p);
    }
    return out;
  };
  auto found = left(Processes());
  if (found.empty()) return Ok();
  for (const auto& [pid, p] : found) ::kill(pid, SIGKILL);
  std::map<int, ProcInfo> still;
  // 200 rounds of 50 ms allow about ten seconds for the killed processes to go.
  for (int n = 0; n < 200; ++n) {
    // The test's own children are reaped here: nothing else waits for them
    // once the test that started them is over.
    for (const auto& [pid, p] : found) (void)::waitpid(pid, nullptr, WNOHANG);
    still.clear();
    auto now = Processes();
    for (const auto& [pid, p] : found) {
      auto it = now.find(pid);
      // A zombie counts as ended: it has released its files and locks and only waits for its
      // parent to reap it.
      if (it != now.end() && it->second.state != 'Z') still.emplace(pid, p);
    }
    if (still.empty()) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string names;
  for (const auto& [pid, p] : still) names += "\n  " + Describe(pid, p);
  return Fail(Errorf("processes the last test left could not be stopped:{}", names));
}

// Processes are ended first, because one still running could write into the directories after they
// are restored. A failing step returns at once and leaves the later ones undone.
Status AdminLab::Renew() {
  if (auto st = StopLeftProcesses(); !st) return st;
  if (auto st = StartStoppedHosts(); !st) return st;
  for (const auto& snap : made_) {
    if (auto st = snap.Restore(); !st) return Fail(Wrap(st.error(), "the lab as it was made"));
  }
  callsBefore_ = callsWhenMade_;
  return Ok();
}

// An unreadable world gives an empty map, so CountState then returns 0.
std::map<std::string, std::string> AdminLab::States() const {
  std::map<std::string, std::string> out;
  auto w = world_->Read();
  if (!w) return out;
  for (const auto& [name, h] : w->hosts) {
    for (const auto& n : h.nodes) out[n.dravinId] = n.processState;
  }
  return out;
}

// A failure is only recorded here, and each test's SetUp then fails with its text. The error is
// cleared first because the static members are shared by every suite derived from this class.
void AdminSuite::SetUpTestSuite() {
  setupError_.clear();
  auto lab = AdminLab::Create(3);
  if (!lab) {
    setupError_ = lab.error().What();
    return;
  }
  lab_ = lab->release();
}

void AdminSuite::TearDownTestSuite() {
  delete lab_;
  // The next suite shares this pointer, and if its lab cannot be made it must not find a deleted
  // one here.
  lab_ = nullptr;
}

// The setup error is checked first, since lab_ is null in that case. Renew must precede Reset:
// restoring the world's directory afterwards would undo the cluster Reset had just laid out.
void AdminSuite::SetUp() {
  ASSERT_TRUE(setupError_.empty()) << setupError_;
  auto renewed = lab_->Renew();
  ASSERT_TRUE(renewed) << renewed.error().What();
  auto ids = lab_->Reset(StandardCluster());
  ASSERT_TRUE(ids) << ids.error().What();
  ids_ = *ids;
}

std::vector<std::string> AdminSuite::CallsOf(const std::string& subcommand) const {
  return lab_->CallsOf(subcommand);
}

size_t AdminSuite::CountState(const std::string& state) const {
  auto states = lab_->States();
  return static_cast<size_t>(std::ranges::count_if(states, [&](const auto& kv) { return kv.second == state; }));
}

}  // namespace rigkit::e2e::admin
