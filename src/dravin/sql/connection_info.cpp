/*
 * Builds the session settings and the connection string; one settings list feeds both the string's
 * parameters and the SET statements that pool.cpp sends on a new connection.
 */
#include "dravin/sql/connection_info.h"

#include <fmt/core.h>

namespace rigkit::dravin::sql {

std::vector<SessionSetting> SessionSettings(const ConnectionInfo& info) {
  if (info.DisableStrictMode) return {};
  // Values are pasted in unquoted, so sql_mode, which holds a comma, carries its own quotes.
  return {
      {"collation_server", "utf8_general_ci"},
      {"sql_select_limit", "18446744073709551615"},
      {"compile_only", "false"},
      {"enable_auto_profile", "false"},
      {"sql_mode", "'STRICT_ALL_TABLES,ONLY_FULL_GROUP_BY'"},
  };
}

std::string ConnectionParams(const ConnectionInfo& info) {
  std::string params = "parseTime=true&interpolateParams=true&timeout=10s";
  for (const auto& s : SessionSettings(info)) params += fmt::format("&{}={}", s.Name, s.Value);
  return params;
}

std::string DialHost(const std::string& host) { return host == "0.0.0.0" ? "127.0.0.1" : host; }

std::string ConnectionString(const ConnectionInfo& info, bool tls, bool mask_password) {
  // An empty password stays empty in the masked form, so a log line shows that none was set.
  const std::string password = mask_password && !info.Password.empty() ? "*****" : info.Password;
  std::string dsn = fmt::format("{}:{}@tcp({}:{})/information_schema?{}", info.User, password, DialHost(info.Host),
                                info.Port, ConnectionParams(info));
  if (tls) dsn += fmt::format("&tls={}", kTLSConfigName);
  return dsn;
}

}  // namespace rigkit::dravin::sql
