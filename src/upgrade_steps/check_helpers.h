// Pieces the check steps share.
#pragma once

#include <string>
#include <string_view>

#include "host_connector/host_connector.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::config {
struct Env;
}

namespace rigkit::upgrade_steps {

// Stops the operator's spinner when the scope ends.
class SpinScope {
 public:
  explicit SpinScope(config::Env& env) : env_(env) {}
  SpinScope(const SpinScope&) = delete;
  SpinScope& operator=(const SpinScope&) = delete;
  ~SpinScope();

 private:
  config::Env& env_;
};

// Shows the spinner with `text`, then connects to the master aggregator.
[[nodiscard]] Result<host_connector::NodeConnector> SpinAndConnectMaster(const Context& ctx, config::Env& env,
                                                                        std::string_view text);

// After `failure` about database `db`: when the database no longer exists,
// says so and gives Ok, so the caller skips it; otherwise (or when that
// cannot be told) prints `failedLine` and gives `failure` back.
[[nodiscard]] Status SkipIfDropped(const Context& ctx, config::Env& env, const host_connector::NodeConnector& master,
                                   const std::string& db, const std::string& failedLine, const Error& failure);

// Whether an error's text holds `text` (the server's errors are told apart
// by their words).
inline bool ErrorSays(const Error& e, std::string_view text) { return e.What().find(text) != std::string::npos; }

}  // namespace rigkit::upgrade_steps
