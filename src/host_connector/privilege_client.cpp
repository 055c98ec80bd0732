#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "io/api.h"
#include "io/manager.h"
#include "rigkit/config/env.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/dravinctl_config.h"

namespace rigkit::host_connector {

namespace {

// The tar install database is read through the host's own file operations,
// so a remote host's files are read there and with the connection's rights.
class ConnectionContextFs final : public system::pkg::tar::ContextFs {
 public:
  explicit ConnectionContextFs(std::unique_ptr<system::connection::Fs> fs) : fs_(std::move(fs)) {}
  Result<bool> Exists(const Context& ctx, const std::string& path) override { return fs_->Exists(ctx, path); }
  Status MkdirAll(const Context& ctx, const std::string& path, unsigned mode) override {
    return fs_->MkdirAll(ctx, path, static_cast<mode_t>(mode));
  }
  Result<std::string> ReadFile(const Context& ctx, const std::string& path) override {
    return fs_->ReadFile(ctx, path);
  }
  Status WriteFile(const Context& ctx, const std::string& path, const std::string& data, unsigned mode) override {
    return fs_->WriteFile(ctx, path, data, static_cast<mode_t>(mode));
  }

 private:
  std::unique_ptr<system::connection::Fs> fs_;
};

}  // namespace

Result<dravinctl::client::Client> ClientForConnection(const Context& ctx, const std::shared_ptr<io::API>& io,
                                                      const system::HostPtr& host,
                                                      const std::shared_ptr<system::connection::Connection>& conn) {
  ConnectionContextFs fs(conn->Fs());
  auto [paths, st] = system::DravinctlConfig(ctx, fs, conn->Commander(), *host);
  if (!st) return Fail(Wrap(st.error(), "could not resolve dravinctl paths"));
  dravinctl::client::HideFunc hide;
  if (io) hide = [io](const std::vector<std::string>& secrets) { io->Hide(secrets); };
  return dravinctl::client::Client::New(*conn, {paths.BinaryPath, paths.ConfigPath}, std::move(hide));
}

Result<dravinctl::client::Client> ConnectPrivilegeClient(const Context& ctx, config::Env& env,
                                                         const system::HostPtr& host, Privilege level) {
  auto& cm = *env.ConnectionManager;
  if (auto st = cm.Connect(ctx, host); !st) return Fail(st.error());
  std::shared_ptr<io::API> io = env.Io;
  auto prompt = [io](std::string_view text) { return io->PromptPassword(text); };
  if (auto st = cm.SetPrivilege(ctx, host, level, prompt); !st) return Fail(st.error());
  // Taken only now: a connection obtained before the privilege change would
  // keep running without sudo.
  auto conn = cm.Connection(host);
  if (!conn) return Fail(conn.error());
  return ClientForConnection(ctx, io, host, *conn);
}

}  // namespace rigkit::host_connector
