// What a direct SQL connection pool needs to reach a node, and the
// connection string built from it.
#pragma once

#include <string>
#include <vector>

namespace rigkit::dravin::sql {

struct ConnectionInfo {
  // Host name or address; "0.0.0.0" is reached as "127.0.0.1".
  std::string Host;
  int Port = 0;
  std::string User;
  // May be empty. Never written to a log line or an error text.
  std::string Password;
  // Try TLS first, falling back to plain only when the server has no TLS.
  bool Ssl = false;
  // Leave out the strict session settings.
  bool DisableStrictMode = false;
};

// The name under which the TLS client configuration of direct connections
// is registered.
inline constexpr const char* kTLSConfigName = "dravinctl";

// One session setting sent on every new connection: SET <Name>=<Value>.
struct SessionSetting {
  std::string Name;
  std::string Value;
};

// The session settings of a new connection, in the order they are sent;
// none with DisableStrictMode.
std::vector<SessionSetting> SessionSettings(const ConnectionInfo& info);

// The connection parameters joined with "&": the three fixed ones, then the
// session settings.
std::string ConnectionParams(const ConnectionInfo& info);

// The host actually dialled: exactly "0.0.0.0" becomes "127.0.0.1".
std::string DialHost(const std::string& host);

// "user:password@tcp(host:port)/information_schema?params", plus
// "&tls=dravinctl" when `tls` is set. With `mask_password` a non-empty
// password is written as "*****": the form for log lines.
std::string ConnectionString(const ConnectionInfo& info, bool tls, bool mask_password);

}  // namespace rigkit::dravin::sql
