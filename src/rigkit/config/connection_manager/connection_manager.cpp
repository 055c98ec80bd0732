#include "rigkit/config/connection_manager/connection_manager.h"

#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "io/api.h"
#include "rigkit/config/connection_manager/parts.h"
#include "util/commander_util/lookpath.h"
#include "util/path.h"

namespace rigkit::config::connection_manager {

namespace {

using util::commander::Commander;
using util::commander::RunCaptured;

constexpr auto kStepTimeout = std::chrono::seconds(60);
constexpr const char* kSudoPromptURL = "https://docs.dravin.example/rigkit-redir/sudo-prompt";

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
    std::lock_guard lock(mu_);
    std::vector<std::string> failures;
    for (auto& [id, master] : masters_) {
      // A fresh, bounded context per master, so that an interrupt or one
      // slow master does not leave the others running.
      auto [stopCtx, cancel] = WithTimeout(Context::Background(), kStepTimeout);
      if (auto st = master->Stop(stopCtx); !st) {
        io_->Debugf("failed to stop SSH master of {}: {}", id, st.error().What());
        failures.push_back(fmt::format("{}: {}", id, st.error().What()));
      }
      cancel();
    }
    masters_.clear();
    if (failures.empty()) return Ok();
    std::string text;
    for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
    return Fail(Errorf("failed to stop SSH masters: {}", text));
  }

  Status Connect(const Context& ctx, const system::HostPtr& host) override {
    std::lock_guard lock(mu_);
    if (host->IsLocal() || masters_.contains(host->ID())) return Ok();
    SSHTarget target{.Host = host->Hostname()};
    if (auto c = host->GetCredentials()) {
      target.User = c->Username;
      target.Host = c->Host;
      target.Port = c->Port;
      target.PrivateKey = c->IdentityFile;
    }
    ++openCount_;
    std::string socket = util::JoinPath(socketDir_, fmt::format("{}.socket", openCount_));
    if (sshBinaryPath_.empty()) {
      return Fail(Error(
          "could not find ssh client binary on $PATH.  Install an ssh client to connect to remote hosts"));
    }
    auto master = parts_.NewMaster(MasterSpec{io_, exec_, sshBinaryPath_, socket, target, maxSessions_});
    auto [cctx, cancel] = WithTimeout(ctx, kStepTimeout);
    if (auto st = master->Start(cctx); !st) {
      cancel();
      return st;
    }
    io_->Logf("Testing SSH configuration for {}", host->Hostname());
    Commander runner = master->Runner(exec_);
    auto c = RunCaptured(cctx, runner, "echo", {"ping"});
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
      cancel();
      return Fail(Wrapf(test.error(), "Error while testing SSH connection to host {}", host->Hostname()));
    }
    cancel();
    masters_[host->ID()] = std::move(master);
    return Ok();
  }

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

  Status SetPrivilege(const Context& ctx, const system::HostPtr& host, Privilege level,
                      const PromptFunc& prompt) override {
    auto conn = Connection(host);
    if (!conn) return Fail(conn.error());
    std::lock_guard lock(mu_);
    auto runnerRes = commanderLocked(host);
    if (!runnerRes) return Fail(runnerRes.error());
    Commander runner = *runnerRes;
    auto [pctx, cancel] = WithTimeout(ctx, kStepTimeout);
    Status st = setPrivilegeLocked(pctx, host, level, prompt, runner, *conn);
    cancel();
    return st;
  }

 private:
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

  Status setPrivilegeLocked(const Context& ctx, const system::HostPtr& host, Privilege level,
                            const PromptFunc& prompt, const Commander& runner,
                            const std::shared_ptr<system::connection::Connection>& conn) {
    auto uidText = runTrimmed(ctx, runner, "id", {"-u"});
    if (!uidText) return Fail(uidText.error());
    uint32_t uid = 0;
    {
      const std::string& t = *uidText;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), uid);
      if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
        return Fail(Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", t));
      }
    }
    switch (level) {
      case Privilege::None:
        return Ok();
      case Privilege::DravinctlGroup: {
        if (uid == 0) return Ok();
        auto user = parts_.DravinctlEnv(ctx, host, runner, conn);
        if (!user) return Fail(envFailure(user.error(), "could not determine dravinctl group"));
        std::string group;
        if (user->GID) {
          group = std::to_string(*user->GID);
        } else {
          auto g = runTrimmed(ctx, runner, "id", {"-g", user->User});
          if (!g) return Fail(Wrap(g.error(), "could not determine dravinctl group gid"));
          group = *g;
        }
        auto groups = runTrimmed(ctx, runner, "id", {"-G"});
        if (!groups) return Fail(Wrap(groups.error(), "could not determine groups for current user"));
        std::istringstream words(*groups);
        for (std::string w; words >> w;) {
          if (w == group) return Ok();
        }
        break;
      }
      case Privilege::DravinctlUser: {
        if (uid == 0) return Ok();
        auto user = parts_.DravinctlEnv(ctx, host, runner, conn);
        if (!user) return Fail(envFailure(user.error(), "could not determine dravinctl user"));
        if (user->UID) {
          if (*user->UID == uid) return Ok();
        } else {
          auto name = runTrimmed(ctx, runner, "id", {"-u", "-n"});
          if (name && *name == user->User) return Ok();
        }
        break;
      }
      case Privilege::Root:
        if (uid == 0) return Ok();
        break;
    }
    return sudoLocked(ctx, host, prompt, runner);
  }

  Status validatePassword(const Context& ctx, const Commander& runner, const std::string& password) {
    auto [vctx, cancel] = WithTimeout(ctx, kStepTimeout);
    auto c = RunCaptured(vctx, runner, "timeout", {"--foreground", "5", "sudo", "-S", "-k", "-v"}, password + "\n");
    cancel();
    if (!c.result.ok()) return Fail(c.result.error());
    return Ok();
  }

  Status sudoLocked(const Context& ctx, const system::HostPtr& host, const PromptFunc& prompt,
                    const Commander& runner) {
    if (auto p = util::commander_util::CmdLookPath(ctx, runner, "sudo"); !p) {
      return Fail(Wrap(p.error(), "could not find sudo"));
    }
    if (RunCaptured(ctx, runner, "sudo", {"-n", "-k", "-l"}).result.ok()) {
      sudo_.insert(host->ID());
      return Ok();
    }
    std::set<std::string> tried;
    for (const auto& [id, pw] : sudoPasswords_) {
      if (!tried.insert(pw).second) continue;
      if (validatePassword(ctx, runner, pw)) {
        sudo_.insert(host->ID());
        sudoPasswords_[host->ID()] = pw;
        return Ok();
      }
    }
    auto name = runTrimmed(ctx, runner, "id", {"-u", "-n"});
    if (!name) return Fail(name.error());
    std::string text;
    if (!sudoLongPromptShown_) {
      text = fmt::format(
          "The target user {} on host {} does not have the privileges to perform this action.\n"
          "Please enter your password to proceed with sudo.  (For details, see {}).\n"
          "sudo password for {}@{}",
          *name, host->Hostname(), kSudoPromptURL, *name, host->Hostname());
    } else {
      text = fmt::format("sudo password for {}@{}", *name, host->Hostname());
    }
    auto answer = prompt(text);
    sudoLongPromptShown_ = true;
    if (!answer) return Fail(answer.error());
    if (auto st = validatePassword(ctx, runner, *answer); !st) {
      return Fail(Wrap(st.error(), "could not achieve desired privilege level"));
    }
    sudo_.insert(host->ID());
    sudoPasswords_[host->ID()] = *answer;
    return Ok();
  }

  std::shared_ptr<util::FileSystem> fs_;
  Commander exec_;
  std::shared_ptr<io::API> io_;
  std::string sshBinaryPath_;
  std::string socketDir_;
  int maxSessions_;
  Parts parts_;

  std::mutex mu_;
  std::map<system::HostID, std::unique_ptr<Master>> masters_;
  std::set<system::HostID> sudo_;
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
