// query and put-file: one SQL statement on one node, and one local file
// copied to a set of registered hosts.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dravinctl/outputv1/query.h"
#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "rigkit/system/host.h"
#include "util/pflag.h"

namespace rigkit::admin::cmd {

// A duration such as 30s, 10m or 1.5h.
class PflagDuration final : public util::PflagValue {
 public:
  explicit PflagDuration(std::chrono::nanoseconds d) : value_(d) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::string Type() const override { return "duration"; }
  std::chrono::nanoseconds Value() const { return value_; }

 private:
  std::chrono::nanoseconds value_;
};

struct QueryOptions {
  util::PflagDravinID DravinID;
  std::string Host;
  util::PflagPort Port;
  util::PflagRequiredString Password;
  std::string User;
  std::string Query;
  PflagDuration RowTimeout{std::chrono::seconds(60)};
  std::string CtlHost;
  bool StrictMode = false;
};

std::unique_ptr<rigkit::cmd::Command> Query(std::shared_ptr<config::Env> env);

// The flag rules, then DRAVIN_PASSWORD for a missing --password.
[[nodiscard]] Status CheckQueryFlags(QueryOptions& o);

// The direct-connection run: the statement's result, each row awaited at
// most the row time-out (none when 0 or less).
[[nodiscard]] Result<dravinctl::outputv1::Query> QuerySQL(config::Env& env, const QueryOptions& o);

std::string queryCommitMessage(const std::string& hostname, const std::string& sql);

}  // namespace rigkit::admin::cmd
