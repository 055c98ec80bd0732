#include <memory>

#include "dravinctl/client/client.h"
#include "rigkit/config/connection_manager/parts.h"
#include "rigkit/system/dravinctl_config.h"
#include "rigkit/system/local_fs.h"
#include "util/file_system.h"

namespace rigkit::config::connection_manager {

namespace {

Error notYet(std::string_view what) { return Errorf("{} is not available in this build", what); }

class unavailableMaster final : public Master {
 public:
  explicit unavailableMaster(std::string socket) : socket_(std::move(socket)) {}
  Status Start(const Context&) override { return Fail(notYet("the SSH control master")); }
  Status Stop(const Context&) override { return Ok(); }
  const std::string& SocketPath() const override { return socket_; }
  util::commander::Commander Runner(const util::commander::Commander& exec) override { return exec; }

 private:
  std::string socket_;
};

}  // namespace

Parts DefaultParts() {
  Parts p;
  p.NewMaster = [](const MasterSpec& spec) { return std::make_unique<unavailableMaster>(spec.socketPath); };
  p.NewConnection = [](const system::HostPtr&, util::commander::Commander, util::commander::Commander,
                       const std::string&) -> std::shared_ptr<system::connection::Connection> { return nullptr; };
  p.DravinctlEnv = [](const Context& ctx, const system::HostPtr& host, const util::commander::Commander& runner,
                      const std::shared_ptr<system::connection::Connection>&) -> Result<DravinctlUser> {
    system::RunnerContextFs fs(runner);
    auto [paths, st] = system::DravinctlConfig(ctx, fs, runner, *host);
    if (!st) return Fail(Wrap(st.error(), "could not resolve dravinctl paths"));
    auto client = dravinctl::client::Client::New(runner, {paths.BinaryPath, paths.ConfigPath}, nullptr);
    if (!client.BinaryExists(ctx)) return Fail(NewErrDravinctlNotInstalled(host));
    auto env = client.Env(ctx);
    if (!env) return Fail(env.error().WithDetail(DravinctlEnvFailed{}));
    DravinctlUser u;
    if (env->Userinfo) {
      u.UID = env->Userinfo->UID;
      u.GID = env->Userinfo->GID;
    }
    u.User = env->User;
    return u;
  };
  p.WithSudo = [](util::commander::Commander runner, std::string) { return runner; };
  return p;
}

}  // namespace rigkit::config::connection_manager
