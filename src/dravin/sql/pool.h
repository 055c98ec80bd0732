// A pool of direct MySQL wire-protocol connections to one node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dravin/sql/connection_info.h"
#include "dravin/sql/values.h"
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

// How a statement's placeholders are bound: not at all (the text is sent as
// it is), by position (`?`) or by name (`:name`).
using Binding = std::variant<std::monostate, const SqlArgs*, const NamedArgs*>;

// The pool as callers see it. Values are bound on the client: each is
// written into the statement as a literal through the connection's own
// escaping, never pasted in as it is.
class Queryable {
 public:
  virtual ~Queryable() = default;

  // Runs a statement and discards any rows it returns. With `args`, each `?`
  // outside quotes and comments takes the next value; without, the text is
  // sent unchanged.
  [[nodiscard]] Status Exec(const Context& ctx, std::string_view statement, const SqlArgs& args = {});
  // Runs a query and iterates its rows with their column names; `args` as
  // for Exec.
  [[nodiscard]] Result<std::unique_ptr<QueryRows>> Query(const Context& ctx, std::string_view statement,
                                                         const SqlArgs& args = {});
  // Runs a statement whose `:name` placeholders take the values of `args`.
  [[nodiscard]] Status NamedExec(const Context& ctx, std::string_view statement, const NamedArgs& args);
  // The same with the fields of `record` as the named values.
  template <class T>
  [[nodiscard]] Status NamedExec(const Context& ctx, std::string_view statement, const Fields<T>& fields,
                                 const T& record) {
    return NamedExec(ctx, statement, ToNamedArgs(fields, record));
  }

  // Reads the first row of a query into a record (the other rows are read
  // and dropped); ErrNoRows when there is none. A result column without a
  // field is an error unless the pool is lenient.
  template <class T>
  [[nodiscard]] Result<T> Get(const Context& ctx, const Fields<T>& fields, std::string_view statement,
                              const SqlArgs& args = {}) {
    auto rows = Query(ctx, statement, args);
    if (!rows) return Fail(rows.error());
    auto plan = columnPlan(fields, (*rows)->Columns());
    if (!plan) return closeWith(**rows, plan.error());
    if (!(*rows)->Next()) {
      if (Status st = (*rows)->Err(); !st) return closeWith(**rows, st.error());
      return closeWith(**rows, ErrNoRows);
    }
    T record{};
    if (Status st = scanInto(**rows, fields, *plan, record); !st) return closeWith(**rows, st.error());
    // Reading the rest to its end keeps the connection for reuse.
    while ((*rows)->Next()) {
    }
    if (Status st = (*rows)->Err(); !st) return closeWith(**rows, st.error());
    if (Status st = (*rows)->Close(); !st) return Fail(st.error());
    return record;
  }

  // Reads every row of a query into records; an error as for Get.
  template <class T>
  [[nodiscard]] Result<std::vector<T>> Select(const Context& ctx, const Fields<T>& fields,
                                              std::string_view statement, const SqlArgs& args = {}) {
    auto rows = Query(ctx, statement, args);
    if (!rows) return Fail(rows.error());
    auto plan = columnPlan(fields, (*rows)->Columns());
    if (!plan) return closeWith(**rows, plan.error());
    std::vector<T> out;
    while ((*rows)->Next()) {
      T record{};
      if (Status st = scanInto(**rows, fields, *plan, record); !st) return closeWith(**rows, st.error());
      out.push_back(std::move(record));
    }
    if (Status st = (*rows)->Err(); !st) return closeWith(**rows, st.error());
    if (Status st = (*rows)->Close(); !st) return Fail(st.error());
    return out;
  }

  // Checks that a connection to the server works, opening one if needed.
  [[nodiscard]] virtual Status Ping(const Context& ctx) = 0;

  // A copy over the same connections that, when reading records, skips
  // result columns that have no field instead of failing.
  virtual std::shared_ptr<Queryable> Lenient() = 0;
  virtual bool IsLenient() const = 0;

 protected:
  // Binds the statement on the connection that runs it and runs it.
  [[nodiscard]] virtual Result<std::unique_ptr<QueryRows>> run(const Context& ctx, std::string_view statement,
                                                               Binding binding) = 0;

 private:
  // For each result column, the index of its field; -1 for a column a
  // lenient pool skips.
  template <class T>
  Result<std::vector<int>> columnPlan(const Fields<T>& fields, const std::vector<std::string>& columns) const {
    std::vector<int> plan;
    plan.reserve(columns.size());
    for (const auto& col : columns) {
      int found = -1;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].column == col) {
          found = static_cast<int>(i);
          break;
        }
      }
      if (found < 0 && !IsLenient()) {
        return Fail(Errorf("sql: missing destination name {} in the record", col));
      }
      plan.push_back(found);
    }
    return plan;
  }

  template <class T>
  static Status scanInto(QueryRows& rows, const Fields<T>& fields, const std::vector<int>& plan, T& record) {
    util::SqlCells cells(plan.size());
    if (Status st = rows.Scan(cells); !st) return st;
    const std::vector<std::string> columns = rows.Columns();
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (plan[i] < 0) continue;
      if (Status st = fields[static_cast<std::size_t>(plan[i])].set(record, cells[i]); !st) {
        return Fail(Wrapf(st.error(), "sql: Scan error on column index {}, name \"{}\"", i, columns[i]));
      }
    }
    return {};
  }

  static std::unexpected<Error> closeWith(QueryRows& rows, Error e) {
    [[maybe_unused]] auto st = rows.Close();
    return Fail(std::move(e));
  }
};

// Keeps at most 10 idle connections and retires a connection 6 hours after
// it was opened; the number of open connections is not limited. Safe to use
// from several tasks at once.
class Pool : public Queryable, public std::enable_shared_from_this<Pool> {
 public:
  static constexpr size_t kMaxIdle = 10;
  static constexpr std::chrono::hours kMaxLifetime{6};

  ~Pool() override;
  [[nodiscard]] Status Ping(const Context& ctx) override;
  std::shared_ptr<Queryable> Lenient() override;
  bool IsLenient() const override { return lenient_; }
  // Closes the idle connections; connections in use close when given back.
  // A lenient copy shares its pool's connections: closing either closes
  // both.
  void Close();

  struct State;

 protected:
  [[nodiscard]] Result<std::unique_ptr<QueryRows>> run(const Context& ctx, std::string_view statement,
                                                       Binding binding) override;

 private:
  Pool(std::shared_ptr<State> s, std::shared_ptr<Pool> owner)
      : state_(std::move(s)), owner_(std::move(owner)), lenient_(owner_ != nullptr) {}
  std::shared_ptr<State> state_;
  // Of a lenient copy: the pool it copies, kept open while the copy lives.
  std::shared_ptr<Pool> owner_;
  bool lenient_ = false;
  friend Result<std::shared_ptr<Pool>> openPool(io::Logger& logger, const ConnectionInfo& info, bool tls);
};

// Opens a pool for `info` and checks it with a ping: with Ssl set, over TLS
// first and, only when the server has no TLS, over a plain connection.
// Failures are the client's own errors.
[[nodiscard]] Result<std::shared_ptr<Pool>> ConnectionPool(io::Logger& logger, const ConnectionInfo& info);

}  // namespace rigkit::dravin::sql
