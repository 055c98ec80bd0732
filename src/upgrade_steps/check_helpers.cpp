/*
 * Opens a master connection under a spinner for the check steps, and decides whether a failure
 * about a database still counts once that database may be gone.
 */
#include "upgrade_steps/check_helpers.h"

#include <fmt/core.h>

#include "io/manager.h"
#include "rigkit/config/env.h"
#include "rigkit/queries/reads.h"

namespace rigkit::upgrade_steps {

SpinScope::~SpinScope() { env_.Io->StopSpin(); }

Result<host_connector::NodeConnector> SpinAndConnectMaster(const Context& ctx, config::Env& env,
                                                           std::string_view text) {
  // Nothing here stops the spinner, even when connecting fails; that is left to the caller, for
  // instance through a SpinScope.
  if (auto st = env.Io->Spin(text); !st) return Fail(st.error());
  return host_connector::NewMasterConnector(ctx, env, host_connector::Privilege::DravinctlGroup);
}

Status SkipIfDropped(const Context& ctx, config::Env& env, const host_connector::NodeConnector& master,
                     const std::string& db, const std::string& failedLine, const Error& failure) {
  auto exists = queries::DoesDatabaseExist(ctx, master, db);
  if (!exists || *exists) {
    (void)env.Io->Println(failedLine);
    // The result of printing is dropped so that the caller gets `failure`, not an output error.
    return Fail(failure);
  }
  return env.Io->Println(fmt::format(
      "Failed to find partitions for database `{}`. The database might have been dropped concurrently. ", db));
}

}  // namespace rigkit::upgrade_steps
