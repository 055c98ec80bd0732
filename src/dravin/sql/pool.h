// A pool of direct MySQL wire-protocol connections to one node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dravin/sql/connection_info.h"
#include "util/context.h"
#include "util/error.h"
#include "util/sql_cursor.h"

namespace rigkit::io {
class Logger;
}

namespace rigkit::dravin::sql {

// The client's own error when TLS was asked for and the server has none;
// the only failure on which a pool falls back to a plain connection.
inline const Error ErrServerDoesNotSupportTLS =
    Error::Sentinel("TLS/SSL error: SSL is required, but the server does not support it");

// The server's or the client library's error number and SQL state, carried
// as a detail of the errors of this package.
struct SqlErrorDetail {
  unsigned int Code = 0;
  std::string SqlState;
};

// The rows of one query, streamed from the server. Closing (or dropping) it
// gives its connection back to the pool. When the context the query was
// started under ends, a read in progress fails at once.
class QueryRows : public util::SqlCursor {
 public:
  // The column names of the current result set, in order.
  virtual std::vector<std::string> Columns() const = 0;
};

// The pool as callers see it.
class Queryable {
 public:
  virtual ~Queryable() = default;
  // Runs a statement and discards any rows it returns.
  [[nodiscard]] virtual Status Exec(const Context& ctx, std::string_view statement) = 0;
  // Runs a query and iterates its rows with their column names.
  [[nodiscard]] virtual Result<std::unique_ptr<QueryRows>> Query(const Context& ctx, std::string_view statement) = 0;
  // Checks that a connection to the server works, opening one if needed.
  [[nodiscard]] virtual Status Ping(const Context& ctx) = 0;
};

// Keeps at most 10 idle connections and retires a connection 6 hours after
// it was opened; the number of open connections is not limited. Safe to use
// from several tasks at once.
class Pool : public Queryable {
 public:
  static constexpr size_t kMaxIdle = 10;
  static constexpr std::chrono::hours kMaxLifetime{6};

  ~Pool() override;
  [[nodiscard]] Status Exec(const Context& ctx, std::string_view statement) override;
  [[nodiscard]] Result<std::unique_ptr<QueryRows>> Query(const Context& ctx, std::string_view statement) override;
  [[nodiscard]] Status Ping(const Context& ctx) override;
  // Closes the idle connections; connections in use close when given back.
  void Close();

  struct State;

 private:
  explicit Pool(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend Result<std::shared_ptr<Pool>> openPool(io::Logger& logger, const ConnectionInfo& info, bool tls);
};

// Opens a pool for `info` and checks it with a ping: with Ssl set, over TLS
// first and, only when the server has no TLS, over a plain connection.
// Failures are the client's own errors.
[[nodiscard]] Result<std::shared_ptr<Pool>> ConnectionPool(io::Logger& logger, const ConnectionInfo& info);

}  // namespace rigkit::dravin::sql
