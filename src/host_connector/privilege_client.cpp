/*
 * Makes dravinctl clients, either over a connection already held or by connecting and raising
 * privilege first. The second way ends in the first, handing it the connection fetched after the
 * raise and the connection manager's memo of resolved paths.
 */
#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "io/api.h"
#include "io/manager.h"
#include "rigkit/config/env.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/dravinctl_config.h"
#include "rigkit/system/local_fs.h"

namespace rigkit::host_connector {

Result<dravinctl::client::Client> ClientForConnection(const Context& ctx, const std::shared_ptr<io::API>& io,
                                                      const system::HostPtr& host,
                                                      const std::shared_ptr<system::connection::Connection>& conn,
                                                      system::DravinctlPathsMemo* memo) {
  system::ConnectionContextFs fs(conn->Fs());
  auto [paths, st] = system::DravinctlConfig(ctx, fs, conn->Commander(), *host, memo);
  if (!st) return Fail(Wrap(st.error(), "could not resolve dravinctl paths"));
  dravinctl::client::HideFunc hide;
  // Captures io by value, so the API object lives as long as the client holds the function.
  // Without io the function stays empty.
  if (io) hide = [io](const std::vector<std::string>& secrets) { io->Hide(secrets); };
  return dravinctl::client::Client::New(*conn, {paths.BinaryPath, paths.ConfigPath}, std::move(hide));
}

Result<dravinctl::client::Client> ConnectPrivilegeClient(const Context& ctx, config::Env& env,
                                                         const system::HostPtr& host, Privilege level) {
  auto& cm = *env.ConnectionManager;
  // The host must be connected before its privilege can be set; an error in either step returns
  // before a client exists.
  if (auto st = cm.Connect(ctx, host); !st) return Fail(st.error());
  std::shared_ptr<io::API> io = env.Io;
  // Dereferences io without a null test, so env.Io must be set whenever a password may be asked
  // for.
  auto prompt = [io](std::string_view text) { return io->PromptPassword(text); };
  if (auto st = cm.SetPrivilege(ctx, host, level, prompt); !st) return Fail(st.error());
  // Taken only now: a connection obtained before the privilege change would
  // keep running without sudo.
  auto conn = cm.Connection(host);
  if (!conn) return Fail(conn.error());
  auto client = ClientForConnection(ctx, io, host, *conn, cm.DravinctlPaths());
  if (!client) return Fail(client.error());
  // Comes last because the lookup needs the binary path, which is known once the client has been
  // made.
  client->ShareAPIVersion(cm.DravinctlAPIVersion(host, client->GetConfig().BinaryPath));
  return client;
}

}  // namespace rigkit::host_connector
