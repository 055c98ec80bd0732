/*
 * Runs statements over pooled MySQL connections. A query takes a connection from the shared state,
 * writes bound values into the text with that connection's own escaping, sends it, and hands
 * connection and result to a rows object, whose Close gives the connection back or drops it. Rows
 * are read straight off the wire, so a connection can be reused only once its results are read to
 * the end. The end of a context shuts the socket down, after which the connection counts as
 * broken. One mutex guards the idle list and the closed flag; network calls run outside it.
 */
#include "dravin/sql/pool.h"

#include <mysql.h>
#include <errmsg.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>

#include <fmt/core.h>

#include "dravin/sql/placeholders.h"
#include "dravin/sql/tls_config.h"
#include "io/api.h"

namespace rigkit::dravin::sql {

namespace {

using Clock = std::chrono::steady_clock;

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;

struct Conn {
  MysqlPtr mysql;
  Clock::time_point opened;
  // Set once the connection's state is unclear or its socket is shut; release then closes it
  // instead of keeping it.
  bool broken = false;
  int fd() const { return static_cast<int>(mysql_get_socket(mysql.get())); }
};

// While it lives, the end of `ctx` shuts the connection's socket down, so a
// call blocked on the server fails at once. The descriptor stays open until
// the connection is closed, after the guard is gone.
class CancelGuard {
 public:
  // A token that has already ended runs the callback right here. The destructor waits for a
  // callback under way, so once the guard is gone the descriptor is no longer touched.
  CancelGuard(const Context& ctx, const Conn& c) : cb_(ctx.Token(), Shutdown{c.fd()}) {}

 private:
  struct Shutdown {
    int fd;
    void operator()() const { ::shutdown(fd, SHUT_RDWR); }
  };
  std::stop_callback<Shutdown> cb_;
};

bool lostConnection(unsigned int code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
         code == CR_CONN_HOST_ERROR || code == CR_UNKNOWN_HOST;
}

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

struct Pool::State {
  ConnectionInfo info;
  bool tls = false;
  TLSConfig tls_config;

  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;
  bool closed = false;

  // The client's error on `m`, with the password kept out of its text.
  Error errorOf(MYSQL* m) const {
    std::string text = mysql_error(m);
    // An empty password would match at every position and never let the loop end. Otherwise the
    // search resumes behind the mask: for the password "ab", "x ab y" is replaced at 2 and
    // searched on from 7.
    if (!info.Password.empty()) {
      for (size_t p = text.find(info.Password); p != std::string::npos; p = text.find(info.Password, p + 5)) {
        text.replace(p, info.Password.size(), "*****");
      }
    }
    return Error(std::move(text)).WithDetail(SqlErrorDetail{mysql_errno(m), mysql_sqlstate(m)});
  }

  Result<std::unique_ptr<Conn>> open() {
    libraryInit();
    auto c = std::make_unique<Conn>();
    c->mysql.reset(mysql_init(nullptr));
    if (!c->mysql) return Fail(Error("out of memory making a MySQL connection"));
    MYSQL* m = c->mysql.get();
    unsigned int timeout = 10;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (tls) {
      my_bool enforce = 1;
      mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
      if (!tls_config.CAFile.empty()) mysql_options(m, MYSQL_OPT_SSL_CA, tls_config.CAFile.c_str());
      my_bool verify = tls_config.VerifyServerCert ? 1 : 0;
      mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
    const std::string host = DialHost(info.Host);
    // CLIENT_MULTI_RESULTS lets a stored procedure return several results; several statements in
    // one text stay off, as that takes another flag.
    if (mysql_real_connect(m, host.c_str(), info.User.c_str(), info.Password.c_str(), "information_schema",
                           static_cast<unsigned int>(info.Port), nullptr, CLIENT_MULTI_RESULTS) == nullptr) {
      // The same code also covers failures such as a rejected certificate, so the text's ending
      // decides whether the server lacks TLS. ConnectionPool falls back to plain on this error
      // alone.
      if (tls && mysql_errno(m) == CR_SSL_CONNECTION_ERROR &&
          std::string_view(mysql_error(m)).ends_with("SSL is required, but the server does not support it")) {
        return Fail(ErrServerDoesNotSupportTLS);
      }
      return Fail(errorOf(m));
    }
    c->opened = Clock::now();
    for (const auto& s : SessionSettings(info)) {
      const std::string stmt = fmt::format("SET {}={}", s.Name, s.Value);
      if (mysql_real_query(m, stmt.data(), stmt.size()) != 0) return Fail(errorOf(m));
    }
    return c;
  }

  // An idle connection that still answers, else a new one.
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx) {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::lock_guard lock(mu);
        if (idle.empty()) break;
        c = std::move(idle.back());
        idle.pop_back();
      }
      if (Clock::now() - c->opened >= kMaxLifetime) continue;
      int failed = 0;
      {
        CancelGuard guard(ctx, *c);
        failed = mysql_ping(c->mysql.get());
      }
      if (failed == 0) return c;
      // A failed ping drops this connection and tries the next, unless the context has ended,
      // which would fail the remaining pings too.
      if (auto st = ctx.Err(); !st) return Fail(st.error());
    }
    return open();
  }

  void release(std::unique_ptr<Conn> c) {
    if (!c) return;
    std::lock_guard lock(mu);
    // A refused connection is closed as the parameter dies, after the lock is gone, so no other
    // thread waits on the closing.
    if (c->broken || closed || idle.size() >= kMaxIdle || Clock::now() - c->opened >= kMaxLifetime) return;
    idle.push_back(std::move(c));
  }

  // The error of a failed call on `c`: the context's when it has ended.
  Error failure(const Context& ctx, Conn& c) const {
    // A failed call without an error code leaves the connection's state unclear, so it is dropped
    // like a lost one. Other server errors, such as a syntax error, leave it usable.
    if (mysql_errno(c.mysql.get()) == 0 || lostConnection(mysql_errno(c.mysql.get()))) c.broken = true;
    if (auto st = ctx.Err(); !st) {
      c.broken = true;
      return st.error();
    }
    return errorOf(c.mysql.get());
  }
};

namespace {

// Owns its connection from construction to Close and shares the pool's state, so rows can outlive
// the Pool. res_ is null when the statement gave no columns or the current result has been freed;
// row_ and lengths_ belong to res_ and hold only until the next fetch.
class MysqlRows final : public QueryRows {
 public:
  MysqlRows(std::shared_ptr<Pool::State> pool, std::unique_ptr<Conn> conn, const Context& ctx, MYSQL_RES* res)
      : pool_(std::move(pool)), conn_(std::move(conn)), ctx_(ctx), res_(res) {
    guard_.emplace(ctx_, *conn_);
    loadColumns();
  }
  ~MysqlRows() override { [[maybe_unused]] auto st = Close(); }

  std::vector<std::string> Columns() const override { return columns_; }

  bool Next() override {
    row_ = nullptr;
    if (closed_ || res_ == nullptr) return false;
    row_ = mysql_fetch_row(res_);
    if (row_ != nullptr) {
      lengths_ = mysql_fetch_lengths(res_);
      return true;
    }
    // A null row means the end or a failure, and only the error number tells them apart. Freeing
    // at the end leaves res_ null, which tells Close that nothing is unread.
    if (mysql_errno(conn_->mysql.get()) != 0) err_ = pool_->failure(ctx_, *conn_);
    freeResult();
    return false;
  }

  Status Scan(util::SqlCells& cells) override {
    if (closed_) return Fail(Error("sql: Rows are closed"));
    if (row_ == nullptr) return Fail(Error("sql: Scan called without calling Next"));
    if (cells.size() != columns_.size()) {
      return Fail(Errorf("sql: expected {} destination arguments in Scan, not {}", columns_.size(), cells.size()));
    }
    for (size_t i = 0; i < cells.size(); ++i) {
      if (row_[i] == nullptr) {
        cells[i].reset();
      } else {
        // The length is passed along, so a value with zero bytes inside is not cut short.
        cells[i].emplace(row_[i], lengths_[i]);
      }
    }
    return {};
  }

  bool NextResultSet() override {
    if (closed_ || err_) return false;
    // Also reads the unread rows off the wire, which the client needs before it can move to the
    // next result.
    freeResult();
    MYSQL* m = conn_->mysql.get();
    // Results without columns (the status a stored procedure ends with)
    // are not result sets.
    while (mysql_more_results(m)) {
      if (mysql_next_result(m) > 0) {
        err_ = pool_->failure(ctx_, *conn_);
        return false;
      }
      res_ = mysql_use_result(m);
      if (res_ != nullptr) {
        loadColumns();
        return true;
      }
      // No result though the statement has columns is a failure; zero columns is just a status,
      // and the loop goes on.
      if (mysql_field_count(m) != 0) {
        err_ = pool_->failure(ctx_, *conn_);
        return false;
      }
    }
    return false;
  }

  Status Err() override {
    if (err_) return Fail(*err_);
    return {};
  }

  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    Status result;
    if (res_ != nullptr) {
      // Unread rows would have to be read off the wire to free the result:
      // drop the connection instead.
      conn_->broken = true;
      ::shutdown(conn_->fd(), SHUT_RDWR);
      freeResult();
    }
    MYSQL* m = conn_->mysql.get();
    // Pending results must be taken off the connection, or the next statement would fail as out of
    // sync. The status of a stored procedure passes here; a result with columns costs the
    // connection instead.
    while (!conn_->broken && mysql_more_results(m)) {
      if (mysql_next_result(m) > 0) {
        result = Fail(pool_->failure(ctx_, *conn_));
        conn_->broken = true;
        break;
      }
      if (MYSQL_RES* r = mysql_use_result(m)) {
        conn_->broken = true;
        ::shutdown(conn_->fd(), SHUT_RDWR);
        mysql_free_result(r);
      }
    }
    // The guard goes before the check: the other way round, a context ending in between would shut
    // the socket and still leave the connection marked usable.
    guard_.reset();
    if (ctx_.Done()) conn_->broken = true;
    pool_->release(std::move(conn_));
    return result;
  }

 private:
  void loadColumns() {
    columns_.clear();
    if (res_ == nullptr) return;
    const unsigned int n = mysql_num_fields(res_);
    MYSQL_FIELD* fields = mysql_fetch_fields(res_);
    for (unsigned int i = 0; i < n; ++i) columns_.emplace_back(fields[i].name, fields[i].name_length);
  }

  void freeResult() {
    if (res_ != nullptr) mysql_free_result(res_);
    res_ = nullptr;
    row_ = nullptr;
  }

  std::shared_ptr<Pool::State> pool_;
  std::unique_ptr<Conn> conn_;
  Context ctx_;
  std::optional<CancelGuard> guard_;
  MYSQL_RES* res_ = nullptr;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  std::vector<std::string> columns_;
  std::optional<Error> err_;
  bool closed_ = false;
};

// Reads a statement's rows to the end, so an error met on the way is
// reported, and closes them; the first error wins.
Status drainRows(Result<std::unique_ptr<QueryRows>> rows) {
  if (!rows) return Fail(rows.error());
  while ((*rows)->Next()) {
  }
  // Close does not return an error that Next kept, so Err is asked first.
  if (auto st = (*rows)->Err(); !st) {
    [[maybe_unused]] auto closed = (*rows)->Close();
    return st;
  }
  return (*rows)->Close();
}

}  // namespace

Pool::~Pool() {
  // A pool made by Lenient holds its owner and shares its state, so only the owner may close the
  // connections.
  if (!owner_) Close();
}

std::shared_ptr<Queryable> Pool::Lenient() {
  if (lenient_) return shared_from_this();
  return std::shared_ptr<Pool>(new Pool(state_, shared_from_this()));
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    // Swapped out so the connections are closed after the lock is released. Those in use are
    // closed by release, which sees `closed`.
    idle.swap(state_->idle);
  }
}

Status Pool::Ping(const Context& ctx) {
  auto c = state_->acquire(ctx);
  if (!c) return Fail(c.error());
  state_->release(std::move(*c));
  return {};
}

Status Queryable::Exec(const Context& ctx, std::string_view statement, const SqlArgs& args) {
  // Without values the text is sent unscanned, so a `?` in it stays as it is. NamedExec scans even
  // with no values: `::` still becomes one colon.
  return drainRows(args.empty() ? run(ctx, statement, std::monostate{}) : run(ctx, statement, &args));
}

Result<std::unique_ptr<QueryRows>> Queryable::Query(const Context& ctx, std::string_view statement,
                                                    const SqlArgs& args) {
  if (args.empty()) return run(ctx, statement, std::monostate{});
  return run(ctx, statement, &args);
}

Status Queryable::NamedExec(const Context& ctx, std::string_view statement, const NamedArgs& args) {
  return drainRows(run(ctx, statement, &args));
}

Result<std::unique_ptr<QueryRows>> Pool::run(const Context& ctx, std::string_view statement, Binding binding) {
  auto acquired = state_->acquire(ctx);
  if (!acquired) return Fail(acquired.error());
  std::unique_ptr<Conn> c = std::move(*acquired);
  MYSQL* m = c->mysql.get();
  std::string bound;
  if (!std::holds_alternative<std::monostate>(binding)) {
    // Escaped on this connection, for its character set and for whether
    // the session's sql_mode treats backslashes as escapes.
    Quoting quoting{.escape =
                        [m](std::string_view text) -> Result<std::string> {
                          // Each byte can become two, and the client adds a closing zero: "it's"
                          // gets 9 bytes and yields 5.
                          std::string out(text.size() * 2 + 1, '\0');
                          unsigned long n = mysql_real_escape_string(m, out.data(), text.data(), text.size());
                          if (n == static_cast<unsigned long>(-1)) {
                            return Fail(Error("sql: the connection cannot escape a value"));
                          }
                          out.resize(n);
                          return out;
                        },
                    .backslash_escapes = (m->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0};
    auto text = std::holds_alternative<const SqlArgs*>(binding)
                    ? BindPositional(statement, *std::get<const SqlArgs*>(binding), quoting)
                    : BindNamed(statement, *std::get<const NamedArgs*>(binding), quoting);
    if (!text) {
      state_->release(std::move(c));
      return Fail(text.error());
    }
    bound = std::move(*text);
    statement = bound;
  }
  MYSQL_RES* res = nullptr;
  {
    CancelGuard guard(ctx, *c);
    if (mysql_real_query(m, statement.data(), statement.size()) != 0) {
      Error e = state_->failure(ctx, *c);
      state_->release(std::move(c));
      return Fail(e);
    }
    res = mysql_use_result(m);
    // Null is normal for a statement without columns, such as an INSERT; the rows object then has
    // no rows.
    if (res == nullptr && mysql_field_count(m) != 0) {
      Error e = state_->failure(ctx, *c);
      state_->release(std::move(c));
      return Fail(e);
    }
  }
  // The rows object sets up its own guard; a context that ended between the two guards is caught
  // there, as its callback runs at once.
  return std::unique_ptr<QueryRows>(std::make_unique<MysqlRows>(state_, std::move(c), ctx, res));
}

Result<std::shared_ptr<Pool>> openPool(io::Logger& logger, const ConnectionInfo& info, bool tls) {
  logger.Logf("Connecting to Dravin {}", ConnectionString(info, tls, /*mask_password=*/true));
  auto state = std::make_shared<Pool::State>();
  state->info = info;
  state->tls = tls;
  if (tls) state->tls_config = LookupTLSConfig(kTLSConfigName);
  std::shared_ptr<Pool> pool(new Pool(std::move(state), nullptr));
  // The 10-second connect time-out bounds this check.
  if (auto st = pool->Ping(Context::Background()); !st) {
    pool->Close();
    return Fail(st.error());
  }
  return pool;
}

Result<std::shared_ptr<Pool>> ConnectionPool(io::Logger& logger, const ConnectionInfo& info) {
  if (info.Ssl) {
    auto pool = openPool(logger, info, /*tls=*/true);
    // Other failures of the TLS attempt, such as a wrong password, are returned without a plain
    // attempt. The comparison works because open's error travels up unwrapped.
    if (pool || !Is(pool.error(), ErrServerDoesNotSupportTLS)) return pool;
  }
  return openPool(logger, info, /*tls=*/false);
}

}  // namespace rigkit::dravin::sql
