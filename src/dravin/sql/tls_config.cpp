/*
 * Keeps named TLS settings in one process-wide map behind a single mutex; lookups return a copy,
 * so registering a name again leaves configurations already handed out unchanged.
 */
#include "dravin/sql/tls_config.h"

#include <map>
#include <mutex>

namespace rigkit::dravin::sql {

namespace {
std::mutex g_mu;
std::map<std::string, TLSConfig>& registry() {
  static std::map<std::string, TLSConfig> r;
  return r;
}
}  // namespace

void RegisterTLSConfig(const std::string& name, TLSConfig config) {
  std::lock_guard lock(g_mu);
  registry()[name] = std::move(config);
}

TLSConfig LookupTLSConfig(const std::string& name) {
  std::lock_guard lock(g_mu);
  auto it = registry().find(name);
  return it == registry().end() ? TLSConfig{} : it->second;
}

}  // namespace rigkit::dravin::sql
