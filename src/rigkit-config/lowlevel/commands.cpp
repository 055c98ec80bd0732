#include "rigkit-config/lowlevel/commands.h"

#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/system/registration.h"
#include "rigkit/system/ssh_address.h"
#include "util/string_set.h"

namespace rigkit::rigkit_config::lowlevel {

namespace {

// The registry's names end up in command lines, shell words and SQL texts
// of later runs; a name that could be read as an option or break a quoted
// word never enters it, whoever registers it.
Status checkNames(const system::Host& host) {
  if (auto s = system::CheckPlainName("hostname", host.Hostname()); !s) return s;
  if (auto c = host.GetCredentials()) {
    if (auto s = system::CheckPlainName("SSH host", c->Host); !s) return s;
    if (!c->Username.empty()) {
      if (auto s = system::CheckPlainName("SSH user name", c->Username); !s) return s;
    }
  }
  return Ok();
}

}  // namespace

Result<system::HostPtr> Commands::RegisterHost(config::Env& env, const system::CheckedHost& checked) const {
  const system::HostPtr& host = checked.host;
  if (auto s = checkNames(*host); !s) return Fail(s.error());
  if (!env.ConnectionManager) return Fail(Errorf("no connection available for host {}", host->Hostname()));
  if (auto conn = env.ConnectionManager->Connection(host); !conn) return Fail(conn.error());
  // Another program may have registered the host since the check.
  auto s = env.State->Transaction(env.BackgroundCtx, [&](const system::HostList& current) -> Result<system::HostList> {
    if (auto st = system::CheckAgain(env.BackgroundCtx, *env.Io, checked, current); !st) return Fail(st.error());
    system::HostList next = current;
    next.push_back(host);
    return next;
  });
  if (!s) return Fail(s.error());
  return host;
}

Status Commands::UnregisterHosts(const Context& ctx, config::Env& env, const system::HostList& hosts) const {
  util::StringSet names = util::NewStringSet();
  for (const auto& h : hosts) names.Add(h->Hostname());
  return env.State->Transaction(ctx, [&names](const system::HostList& current) -> Result<system::HostList> {
    system::HostList next;
    for (const auto& h : current) {
      if (!names.Has(h->Hostname())) next.push_back(h);
    }
    return next;
  });
}

}  // namespace rigkit::rigkit_config::lowlevel
