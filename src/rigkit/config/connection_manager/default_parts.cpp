#include <memory>

#include "dravinctl/client/client.h"
#include "io/api.h"
#include "rigkit/config/connection_manager/parts.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/dravinctl_config.h"
#include "rigkit/system/local_fs.h"
#include "ssh/control_master.h"
#include "util/commander/sudo.h"
#include "util/file_system.h"

namespace rigkit::config::connection_manager {

namespace {

// The host's one background ssh process; commands run over its socket.
class sshMaster final : public Master {
 public:
  explicit sshMaster(const MasterSpec& spec)
      : socket_(spec.socketPath),
        master_(std::make_shared<ssh::ControlMaster>(
            [io = spec.io, fixed = spec.interactive](const std::function<void(bool)>& fn) {
              if (fixed) {
                fn(*fixed);
              } else if (io) {
                io->WithInteractive(fn);
              } else {
                fn(false);
              }
            },
            spec.exec, spec.sshBinaryPath, spec.socketPath,
            ssh::SSHHostConfig{spec.target.User, spec.target.Host, spec.target.Port, spec.target.PrivateKey},
            spec.maxSessions)) {
    // The master's own session answers the connection's test and says who
    // the login user is.
    master_->RoundTripInSession();
    if (!spec.question.empty()) master_->AskInSession(spec.question);
  }

  Status Start(const Context& ctx) override {
    auto st = master_->Start(ctx);
    if (!st && st.error().TopDetail<ssh::ShellRoundTripFailed>() != nullptr) {
      return Fail(st.error().WithDetail(ShellTestFailed{}));
    }
    return st;
  }
  Status Stop(const Context& ctx) override { return master_->Stop(ctx); }
  const std::string& SocketPath() const override { return socket_; }
  util::commander::Commander Runner(const util::commander::Commander& exec) override { return master_->Execer()(exec); }
  bool TestedByStart() const override { return true; }
  IdentityReader Identity() override {
    return [master = master_](const Context& ctx) { return master->Identity(ctx); };
  }
  AnswerReader Answer() override {
    return [master = master_](const Context& ctx) { return master->Answer(ctx); };
  }

 private:
  std::string socket_;
  // Shared with the identity readers handed out.
  std::shared_ptr<ssh::ControlMaster> master_;
};

DravinctlUser userOf(const dravinctl::outputv1::Env& env) {
  DravinctlUser u;
  if (env.Userinfo) {
    u.UID = env.Userinfo->UID;
    u.GID = env.Userinfo->GID;
  }
  u.User = env.User;
  return u;
}

}  // namespace

std::vector<std::string> DravinctlEnvQuestion(const system::Host& host) {
  dravinctl::client::Config config{host.DravinctlPath(), host.DravinctlConfigPath()};
  if (!host.TarInstallDir().empty() && (config.BinaryPath.empty() || config.ConfigPath.empty())) return {};
  return dravinctl::client::Client::CommandLine(config, {"env"});
}

std::optional<DravinctlUser> DravinctlUserFromEnv(std::string_view json) {
  dravinctl::outputv1::Env env;
  if (!env.UnmarshalJSON(json)) return std::nullopt;
  return userOf(env);
}

Parts DefaultParts() {
  Parts p;
  p.NewMaster = [](const MasterSpec& spec) -> std::unique_ptr<Master> { return std::make_unique<sshMaster>(spec); };
  p.NewConnection = [](const system::HostPtr& host, util::commander::Commander runner,
                       util::commander::Commander localExec,
                       const std::string& socketPath) -> std::shared_ptr<system::connection::Connection> {
    auto osfs = std::make_shared<util::OsFileSystem>();
    if (host->IsLocal()) return system::connection::Local(std::move(runner), osfs);
    auto local = system::connection::Local(std::move(localExec), osfs);
    system::connection::ScpInfo scp{.ControlPath = socketPath, .Hostname = host->Hostname()};
    // Copies name the master's own target, as the manager's connect builds it.
    if (auto c = host->GetCredentials()) {
      scp.Address = c->Host;
      scp.User = c->Username;
      scp.Port = c->Port;
      scp.IdentityFile = c->IdentityFile;
    }
    return system::connection::Remote(std::move(local), std::move(runner), std::move(scp));
  };
  p.DravinctlEnv = [](const Context& ctx, const system::HostPtr& host, const util::commander::Commander& runner,
                      const std::shared_ptr<system::connection::Connection>&,
                      system::DravinctlPathsMemo* memo) -> Result<DravinctlUser> {
    system::RunnerContextFs fs(runner);
    auto [paths, st] = system::DravinctlConfig(ctx, fs, runner, *host, memo);
    if (!st) return Fail(Wrap(st.error(), "could not resolve dravinctl paths"));
    auto client = dravinctl::client::Client::New(runner, {paths.BinaryPath, paths.ConfigPath}, nullptr);
    // A dravinctl that answered is there: only a failed run asks whether the
    // program is missing, which is the failure then reported. Only a
    // look-up the host answered makes the host one without dravinctl; one
    // cut short by the time limit, an interrupt or the connection leaves the
    // run's own failure to report, since the host may well hold nodes.
    auto env = client.Env(ctx);
    if (!env) {
      auto exists = client.BinaryExists(ctx);
      if (exists && !*exists) return Fail(NewErrDravinctlNotInstalled(host));
      return Fail(env.error().WithDetail(DravinctlEnvFailed{}));
    }
    return userOf(*env);
  };
  p.WithSudo = [](util::commander::Commander runner, std::string password) {
    return util::commander::WithSudo(std::move(password))(std::move(runner));
  };
  return p;
}

}  // namespace rigkit::config::connection_manager
