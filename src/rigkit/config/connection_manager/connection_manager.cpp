#include "rigkit/config/connection_manager/connection_manager.h"

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "io/api.h"
#include "rigkit/config/connection_manager/parts.h"
#include "rigkit/config/doc_links.h"
#include "util/commander_util/lookpath.h"
#include "util/path.h"

namespace rigkit::config::connection_manager {

namespace {

using util::commander::Commander;
using util::commander::RunCaptured;

constexpr auto kStepTimeout = std::chrono::seconds(60);
// The share of a level check's time that waits for what the master's round
// trip says of dravinctl; a host whose dravinctl is slow to answer then
// still leaves the check the rest to ask it the usual way, which reports
// what failed.
constexpr auto kSessionAnswerWait = std::chrono::seconds(10);

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

Result<std::string> runTrimmed(const Context& ctx, const Commander& runner, const std::string& program,
                               const std::vector<std::string>& args) {
  auto c = RunCaptured(ctx, runner, program, args);
  if (!c.result.ok()) return Fail(c.result.error());
  return trim(c.stdout_text);
}

Error envFailure(const Error& err, const char* wording) {
  if (err.TopDetail<DravinctlEnvFailed>() != nullptr) return Wrap(err, wording);
  return err;
}

class connectionManager final : public ConnectionManager {
 public:
  connectionManager(std::shared_ptr<util::FileSystem> fs, Commander exec, std::shared_ptr<io::API> io,
                    std::string sshBinaryPath, std::string socketDir, int maxSessions, Parts parts)
      : fs_(std::move(fs)),
        exec_(std::move(exec)),
        io_(std::move(io)),
        sshBinaryPath_(std::move(sshBinaryPath)),
        socketDir_(std::move(socketDir)),
        maxSessions_(maxSessions),
        parts_(std::move(parts)) {}

  Status Close(const Context& ctx) override {
    (void)ctx;  // possibly cancelled already by an interrupt: not used
    std::unique_lock lock(mu_);
    // A connect still under way records its master when it ends (its start
    // is bounded by its own time limit and by the interrupt), so that master
    // is stopped here too.
    cv_.wait(lock, [&] { return connecting_.empty(); });
    // Each master gets a fresh, bounded context, so that an interrupt or one
    // slow master does not leave the others running; they stop at once.
    std::vector<std::pair<system::HostID, Status>> results;
    results.reserve(masters_.size());
    for (const auto& entry : masters_) results.emplace_back(entry.first, Ok());
    {
      std::vector<std::jthread> stops;
      size_t i = 0;
      for (auto& entry : masters_) {
        Master* master = entry.second.get();
        Status* out = &results[i++].second;
        stops.emplace_back([master, out] {
          auto [stopCtx, cancel] = WithTimeout(Context::Background(), kStepTimeout);
          *out = master->Stop(stopCtx);
          cancel();
        });
      }
    }
    masters_.clear();
    reached_.clear();
    uids_.clear();
    identities_.clear();
    dravinctlUsers_.clear();
    questions_.clear();
    std::string text;
    for (const auto& [id, st] : results) {
      if (st) continue;
      io_->Debugf("failed to stop SSH master of {}: {}", id, st.error().What());
      text += fmt::format("{}{}: {}", text.empty() ? "" : "; ", id, st.error().What());
    }
    if (text.empty()) return Ok();
    return Fail(Errorf("failed to stop SSH masters: {}", text));
  }

  Status Connect(const Context& ctx, const system::HostPtr& host) override { return connect(ctx, host, true); }

  Status TryConnect(const Context& ctx, const system::HostPtr& host) override { return connect(ctx, host, false); }

  Result<std::shared_ptr<system::connection::Connection>> Connection(const system::HostPtr& host) override {
    auto runner = commander(host);
    if (!runner) return Fail(runner.error());
    if (host->IsLocal()) return parts_.NewConnection(host, *runner, exec_, "");
    auto socket = ControlPath(host);
    if (!socket) return Fail(socket.error());
    return parts_.NewConnection(host, *runner, exec_, *socket);
  }

  Result<std::string> ControlPath(const system::HostPtr& host) override {
    std::lock_guard lock(mu_);
    if (host->IsLocal()) return Fail(Errorf("cannot get ControlMaster socket for local host {}", host->Hostname()));
    auto it = masters_.find(host->ID());
    if (it == masters_.end()) return Fail(Errorf("no ControlMaster available for host {}", host->Hostname()));
    return it->second->SocketPath();
  }

  Result<Commander> HostRunner(const system::HostPtr& host) override { return commander(host); }

  std::shared_ptr<std::atomic<std::uint64_t>> DravinctlAPIVersion(const system::HostPtr& host,
                                                                  const std::string& binaryPath) override {
    std::lock_guard lock(mu_);
    auto& cell = apiVersions_[host->ID()][binaryPath];
    if (!cell) cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    return cell;
  }

  system::DravinctlPathsMemo* DravinctlPaths() override { return &dravinctlPaths_; }

  void ForgetDravinctl(const system::HostPtr& host) override {
    dravinctlPaths_.Forget(host->ID());
    std::lock_guard lock(mu_);
    dravinctlUsers_.erase(host->ID());
    // What the master's session said was of the dravinctl replaced.
    questions_.erase(host->ID());
    // Levels 1 and 2 reached without sudo rest on dravinctl's owner, which a
    // package tool may have changed; sudo and root do not.
    if (auto r = reached_.find(host->ID());
        r != reached_.end() && !sudo_.contains(host->ID()) && r->second < Privilege::Root) {
      reached_.erase(r);
    }
    auto it = apiVersions_.find(host->ID());
    if (it == apiVersions_.end()) return;
    // Clients holding the cells ask again on their next use.
    for (auto& [path, cell] : it->second) cell->store(0);
  }

  Status SetPrivilege(const Context& ctx, const system::HostPtr& host, Privilege level,
                      const PromptFunc& prompt) override {
    auto conn = Connection(host);
    if (!conn) return Fail(conn.error());
    // A level never goes down within a run, so a host that has reached it
    // once keeps it; asking the host again would cost several commands for
    // every connector made, and the plans make one per node and wait.
    if (reachedAtLeast(host, level)) return Ok();
    auto runner = commander(host);
    if (!runner) return Fail(runner.error());
    auto [pctx, cancel] = WithTimeout(ctx, kStepTimeout);
    auto satisfied = hasLevel(pctx, host, level, *runner, *conn);
    if (!satisfied) return Fail(satisfied.error());
    if (*satisfied) return reached(host, level);
    if (auto p = util::commander_util::CmdLookPath(pctx, *runner, "sudo"); !p) {
      return Fail(Wrap(p.error(), "could not find sudo"));
    }
    if (RunCaptured(pctx, *runner, "sudo", {"-n", "-k", "-l"}).result.ok()) {
      markSudo(host, std::nullopt);
      return reached(host, level);
    }
    cancel();
    if (auto st = sudoWithPassword(ctx, host, prompt, *runner); !st) return st;
    return reached(host, level);
  }

 private:
  Status connect(const Context& ctx, const system::HostPtr& host, bool mayAsk) {
    if (host->IsLocal()) return Ok();
    const system::HostID id = host->ID();
    std::unique_lock lock(mu_);
    // Two tasks connecting one host share one master: the later one waits
    // for the earlier and, when that failed, tries again itself.
    cv_.wait(lock, ctx.Token(), [&] { return !connecting_.contains(id); });
    if (connecting_.contains(id)) return Fail(ctx.Err().error());
    if (masters_.contains(id)) return Ok();
    SSHTarget target{.Host = host->Hostname()};
    if (auto c = host->GetCredentials()) {
      target.User = c->Username;
      target.Host = c->Host;
      target.Port = c->Port;
      target.PrivateKey = c->IdentityFile;
    }
    std::string socket = nextSocketLocked();
    if (sshBinaryPath_.empty()) {
      return Fail(Error(
          "could not find ssh client binary on $PATH.  Install an ssh client to connect to remote hosts"));
    }
    connecting_.insert(id);
    lock.unlock();

    auto question = DravinctlEnvQuestion(*host);
    auto master = startMaster(ctx, host, target, socket, mayAsk, question);

    lock.lock();
    connecting_.erase(id);
    if (master) {
      masters_[id] = std::move(*master);
      questions_[id] = std::move(question);
    }
    lock.unlock();
    cv_.notify_all();
    if (!master) return Fail(master.error());
    return Ok();
  }

  Result<Commander> commander(const system::HostPtr& host) {
    std::lock_guard lock(mu_);
    return commanderLocked(host);
  }

  Result<Commander> commanderLocked(const system::HostPtr& host) {
    Commander runner;
    if (host->IsLocal()) {
      runner = exec_;
    } else {
      auto it = masters_.find(host->ID());
      if (it == masters_.end()) return Fail(Errorf("no connection available for host {}", host->Hostname()));
      runner = it->second->Runner(exec_);
    }
    if (sudo_.contains(host->ID())) {
      auto pw = sudoPasswords_.find(host->ID());
      runner = parts_.WithSudo(runner, pw == sudoPasswords_.end() ? "" : pw->second);
    }
    return runner;
  }
  std::string nextSocketLocked() {
    ++openCount_;
    return util::JoinPath(socketDir_, fmt::format("{}.socket", openCount_));
  }

  // Starts and tests a master for the host. Every host first tries batch
  // mode, in parallel with the others, since ssh then cannot ask anything.
  // Only a host where that could not log in is tried again the way the run
  // allows: in an interactive run inside the I/O manager's interactive
  // section, holding the terminal turn, so ssh may ask for a password, a key
  // passphrase or a host key on the terminal while nothing else asks; unless
  // the caller may not ask (`mayAsk` false), which keeps the batch error.
  Result<std::unique_ptr<Master>> startMaster(const Context& ctx, const system::HostPtr& host,
                                              const SSHTarget& target, const std::string& socket, bool mayAsk,
                                              const std::vector<std::string>& question) {
    Status batch = Ok();
    {
      auto [cctx, cancel] = WithTimeout(ctx, kStepTimeout);
      auto master =
          parts_.NewMaster(MasterSpec{io_, exec_, sshBinaryPath_, socket, target, maxSessions_, false, question});
      batch = master->Start(cctx);
      if (batch) return testMaster(cctx, host, std::move(master));
      // Logged in, so asking the operator would not help.
      if (batch.error().TopDetail<ShellTestFailed>() != nullptr) return Fail(testFailure(host, batch.error()));
      // Out of time or interrupted: a second try would only wait again.
      if (cctx.Done() || !mayAsk) return Fail(batch.error());
    }
    if (auto st = takeTurn(ctx); !st) return Fail(st.error());
    Result<std::unique_ptr<Master>> out = Fail(batch.error());
    io_->WithInteractive([&](bool interactive) {
      if (!interactive) return;  // batch mode was all this run may do
      std::string again;
      {
        std::lock_guard lock(mu_);
        again = nextSocketLocked();
      }
      auto [cctx, cancel] = WithTimeout(ctx, kStepTimeout);
      auto master =
          parts_.NewMaster(MasterSpec{io_, exec_, sshBinaryPath_, again, target, maxSessions_, true, question});
      if (auto st = master->Start(cctx); !st) {
        out = Fail(st.error().TopDetail<ShellTestFailed>() != nullptr ? testFailure(host, st.error()) : st.error());
        return;
      }
      out = testMaster(cctx, host, std::move(master));
    });
    giveTurn();
    return out;
  }

  Result<std::unique_ptr<Master>> testMaster(const Context& ctx, const system::HostPtr& host,
                                             std::unique_ptr<Master> master) {
    io_->Logf("Testing SSH configuration for {}", host->Hostname());
    if (master->TestedByStart()) return master;
    Commander runner = master->Runner(exec_);
    auto c = RunCaptured(ctx, runner, "echo", {"ping"});
    Status test = Ok();
    if (!c.result.ok()) {
      test = Fail(c.result.error());
    } else if (trim(c.stdout_text) != "ping") {
      test = Fail(Errorf("Failed to round-trip `echo ping`; got `{}`", trim(c.stdout_text)));
    }
    if (!test) {
      auto [sctx, scancel] = WithTimeout(Context::Background(), kStepTimeout);
      (void)master->Stop(sctx);
      scancel();
      return Fail(Wrapf(test.error(), "Error while testing SSH connection to host {}", host->Hostname()));
    }
    return master;
  }

  // A master whose start made the test itself and saw the shell fail; it has
  // ended already.
  Error testFailure(const system::HostPtr& host, const Error& err) {
    io_->Logf("Testing SSH configuration for {}", host->Hostname());
    return Wrapf(err, "Error while testing SSH connection to host {}", host->Hostname());
  }

  // The terminal turn: at most one task at a time talks to the operator
  // (an interactive ssh start or a sudo password prompt), and sudo
  // passwords are tried and stored one host at a time, so a password typed
  // for one host is tried on the next before the operator is asked again.
  Status takeTurn(const Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.Token(), [&] { return !turnTaken_; });
    if (turnTaken_) return Fail(ctx.Err().error());
    turnTaken_ = true;
    return Ok();
  }

  void giveTurn() {
    {
      std::lock_guard lock(mu_);
      turnTaken_ = false;
    }
    cv_.notify_all();
  }

  bool reachedAtLeast(const system::HostPtr& host, Privilege level) {
    std::lock_guard lock(mu_);
    auto it = reached_.find(host->ID());
    return it != reached_.end() && it->second >= level;
  }

  Status reached(const system::HostPtr& host, Privilege level) {
    std::lock_guard lock(mu_);
    auto [it, added] = reached_.emplace(host->ID(), level);
    if (!added && it->second < level) it->second = level;
    return Ok();
  }

  void markSudo(const system::HostPtr& host, const std::optional<std::string>& password) {
    std::lock_guard lock(mu_);
    sudo_.insert(host->ID());
    uids_.erase(host->ID());
    if (password) sudoPasswords_[host->ID()] = *password;
  }

  // The login user's uid and groups as the host's master learnt them while
  // connecting, asked of the master once; none for a local host, a master
  // that learnt none, or a host marked for sudo, whose commands run as
  // another user.
  std::optional<ssh::LoginIdentity> loginIdentity(const Context& ctx, const system::HostPtr& host) {
    Master::IdentityReader read;
    {
      std::lock_guard lock(mu_);
      if (sudo_.contains(host->ID())) return std::nullopt;
      if (auto it = identities_.find(host->ID()); it != identities_.end()) return it->second;
      auto m = masters_.find(host->ID());
      if (m == masters_.end()) return std::nullopt;
      read = m->second->Identity();
    }
    if (!read) return std::nullopt;
    auto identity = read(ctx);
    std::lock_guard lock(mu_);
    // Cut short, the master may still say it to a later caller.
    if (identity || !ctx.Done()) identities_[host->ID()] = identity;
    if (sudo_.contains(host->ID())) return std::nullopt;
    return identity;
  }

  // The user id commands on the host run as now; read once until sudo
  // changes it.
  Result<uint32_t> currentUID(const Context& ctx, const system::HostPtr& host, const Commander& runner) {
    {
      std::lock_guard lock(mu_);
      if (auto it = uids_.find(host->ID()); it != uids_.end()) return it->second;
    }
    if (auto identity = loginIdentity(ctx, host)) {
      std::lock_guard lock(mu_);
      if (!sudo_.contains(host->ID())) {
        uids_[host->ID()] = identity->UID;
        return identity->UID;
      }
    }
    auto uidText = runTrimmed(ctx, runner, "id", {"-u"});
    if (!uidText) return Fail(uidText.error());
    uint32_t uid = 0;
    const std::string& t = *uidText;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), uid);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
      return Fail(Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", t));
    }
    std::lock_guard lock(mu_);
    // A host raised meanwhile runs as another user now: not kept.
    if (!sudo_.contains(host->ID())) uids_[host->ID()] = uid;
    return uid;
  }

  // dravinctl's user as the master's session learnt it while connecting:
  // only a successful answer, of the dravinctl the host still registers,
  // and not replaced since. Anything else is asked the usual way, which
  // also reports what failed.
  std::optional<DravinctlUser> sessionDravinctlUser(const Context& ctx, const system::HostPtr& host) {
    Master::AnswerReader read;
    {
      std::lock_guard lock(mu_);
      auto q = questions_.find(host->ID());
      auto m = masters_.find(host->ID());
      if (q == questions_.end() || q->second.empty() || m == masters_.end()) return std::nullopt;
      if (q->second != DravinctlEnvQuestion(*host)) return std::nullopt;
      read = m->second->Answer();
    }
    if (!read) return std::nullopt;
    auto [actx, cancel] = WithTimeout(ctx, kSessionAnswerWait);
    auto answer = read(actx);
    cancel();
    if (!answer || answer->status != 0) return std::nullopt;
    auto user = DravinctlUserFromEnv(answer->output);
    std::lock_guard lock(mu_);
    // Replaced while the answer was read: not of this dravinctl.
    if (!questions_.contains(host->ID())) return std::nullopt;
    return user;
  }

  // dravinctl's own user on the host, asked once until a package tool
  // replaces dravinctl.
  Result<DravinctlUser> dravinctlUser(const Context& ctx, const system::HostPtr& host, const Commander& runner,
                                      const std::shared_ptr<system::connection::Connection>& conn) {
    {
      std::lock_guard lock(mu_);
      if (auto it = dravinctlUsers_.find(host->ID()); it != dravinctlUsers_.end()) return it->second;
    }
    auto early = sessionDravinctlUser(ctx, host);
    auto user = early ? Result<DravinctlUser>(*early) : parts_.DravinctlEnv(ctx, host, runner, conn, &dravinctlPaths_);
    if (!user) return Fail(user.error());
    std::lock_guard lock(mu_);
    dravinctlUsers_[host->ID()] = *user;
    return user;
  }

  // Whether the login user's own rights meet the level (no sudo needed).
  Result<bool> hasLevel(const Context& ctx, const system::HostPtr& host, Privilege level, const Commander& runner,
                        const std::shared_ptr<system::connection::Connection>& conn) {
    auto known = currentUID(ctx, host, runner);
    if (!known) return Fail(known.error());
    const uint32_t uid = *known;
    switch (level) {
      case Privilege::None:
        return true;
      case Privilege::DravinctlGroup: {
        if (uid == 0) return true;
        auto user = dravinctlUser(ctx, host, runner, conn);
        if (!user) return Fail(envFailure(user.error(), "could not determine dravinctl group"));
        std::string group;
        if (user->GID) {
          group = std::to_string(*user->GID);
        } else {
          auto g = runTrimmed(ctx, runner, "id", {"-g", user->User});
          if (!g) return Fail(Wrap(g.error(), "could not determine dravinctl group gid"));
          group = *g;
        }
        if (auto identity = loginIdentity(ctx, host)) {
          for (uint32_t g : identity->Groups) {
            if (std::to_string(g) == group) return true;
          }
          return false;
        }
        auto groups = runTrimmed(ctx, runner, "id", {"-G"});
        if (!groups) return Fail(Wrap(groups.error(), "could not determine groups for current user"));
        std::istringstream words(*groups);
        for (std::string w; words >> w;) {
          if (w == group) return true;
        }
        return false;
      }
      case Privilege::DravinctlUser: {
        if (uid == 0) return true;
        auto user = dravinctlUser(ctx, host, runner, conn);
        if (!user) return Fail(envFailure(user.error(), "could not determine dravinctl user"));
        if (user->UID) return *user->UID == uid;
        auto name = runTrimmed(ctx, runner, "id", {"-u", "-n"});
        return name && *name == user->User;
      }
      case Privilege::Root:
        return uid == 0;
    }
    return false;
  }

  Status validatePassword(const Context& ctx, const Commander& runner, const std::string& password) {
    auto [vctx, cancel] = WithTimeout(ctx, kStepTimeout);
    auto c = RunCaptured(vctx, runner, "timeout", {"--foreground", "5", "sudo", "-S", "-k", "-v"}, password + "\n");
    cancel();
    if (!c.result.ok()) return Fail(c.result.error());
    return Ok();
  }

  // The part of raising privilege that needs a password: stored passwords
  // first, then the operator, all while holding the terminal turn. The time
  // limit starts once the turn is taken, as waiting for another host's
  // prompt is no work on this host.
  Status sudoWithPassword(const Context& ctx, const system::HostPtr& host, const PromptFunc& prompt,
                          const Commander& runner) {
    if (auto st = takeTurn(ctx); !st) return Fail(st.error());
    auto [tctx, cancel] = WithTimeout(ctx, kStepTimeout);
    Status st = sudoInTurn(tctx, host, prompt, runner);
    cancel();
    giveTurn();
    return st;
  }

  Status sudoInTurn(const Context& ctx, const system::HostPtr& host, const PromptFunc& prompt,
                    const Commander& runner) {
    std::vector<std::string> stored;
    bool longShown = false;
    {
      std::lock_guard lock(mu_);
      // Another task raised this host while this one waited for the turn.
      if (sudo_.contains(host->ID())) return Ok();
      std::set<std::string> seen;
      for (const auto& [id, pw] : sudoPasswords_) {
        if (seen.insert(pw).second) stored.push_back(pw);
      }
      longShown = sudoLongPromptShown_;
    }
    for (const auto& pw : stored) {
      if (validatePassword(ctx, runner, pw)) {
        markSudo(host, pw);
        return Ok();
      }
    }
    auto name = runTrimmed(ctx, runner, "id", {"-u", "-n"});
    if (!name) return Fail(name.error());
    std::string text;
    if (!longShown) {
      text = fmt::format(
          "The target user {} on host {} does not have the privileges to perform this action.\n"
          "Please enter your password to proceed with sudo.  (For details, see {}).\n"
          "sudo password for {}@{}",
          *name, host->Hostname(), config::doclinks::kSudoPrompt, *name, host->Hostname());
    } else {
      text = fmt::format("sudo password for {}@{}", *name, host->Hostname());
    }
    auto answer = prompt(text);
    {
      std::lock_guard lock(mu_);
      sudoLongPromptShown_ = true;
    }
    if (!answer) return Fail(answer.error());
    if (auto st = validatePassword(ctx, runner, *answer); !st) {
      return Fail(Wrap(st.error(), "could not achieve desired privilege level"));
    }
    markSudo(host, *answer);
    return Ok();
  }

  std::shared_ptr<util::FileSystem> fs_;
  Commander exec_;
  std::shared_ptr<io::API> io_;
  std::string sshBinaryPath_;
  std::string socketDir_;
  int maxSessions_;
  Parts parts_;

  // Guards the fields below; held for bookkeeping only, never across a
  // command, a master's start or a prompt.
  std::mutex mu_;
  std::condition_variable_any cv_;  // a connect ended, the turn was given back
  std::map<system::HostID, std::unique_ptr<Master>> masters_;
  std::set<system::HostID> connecting_;  // hosts whose master is starting now
  bool turnTaken_ = false;
  std::set<system::HostID> sudo_;
  std::map<system::HostID, Privilege> reached_;  // the highest level each host was found at or raised to
  std::map<system::HostID, uint32_t> uids_;  // until the host is marked for sudo
  // What each host's master said of its login user (none: it said nothing
  // readable, so the `id` commands ask).
  std::map<system::HostID, std::optional<ssh::LoginIdentity>> identities_;
  std::map<system::HostID, DravinctlUser> dravinctlUsers_;
  // The question each master's session was given, while its answer holds.
  std::map<system::HostID, std::vector<std::string>> questions_;
  system::DravinctlPathsMemo dravinctlPaths_;
  // Per host and dravinctl path.
  std::map<system::HostID, std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>>> apiVersions_;
  std::map<system::HostID, std::string> sudoPasswords_;
  int openCount_ = 0;
  bool sudoLongPromptShown_ = false;
};

}  // namespace

Error NewErrDravinctlNotInstalled(const system::HostPtr& host) {
  return Errorf("failed to find dravinctl on host {}", host->ID()).WithDetail(ErrDravinctlNotInstalled{host});
}

std::shared_ptr<ConnectionManager> NewConnectionManagerWith(std::shared_ptr<util::FileSystem> fs, Commander exec,
                                                            std::shared_ptr<io::API> io, std::string sshBinaryPath,
                                                            std::string socketDir, int maxSSHSessionsPerHost,
                                                            Parts parts) {
  return std::make_shared<connectionManager>(std::move(fs), std::move(exec), std::move(io), std::move(sshBinaryPath),
                                             std::move(socketDir), maxSSHSessionsPerHost, std::move(parts));
}

std::shared_ptr<ConnectionManager> NewConnectionManager(std::shared_ptr<util::FileSystem> fs, Commander exec,
                                                        std::shared_ptr<io::API> io, std::string sshBinaryPath,
                                                        std::string socketDir, int maxSSHSessionsPerHost) {
  return NewConnectionManagerWith(std::move(fs), std::move(exec), std::move(io), std::move(sshBinaryPath),
                                  std::move(socketDir), maxSSHSessionsPerHost, DefaultParts());
}

}  // namespace rigkit::config::connection_manager
