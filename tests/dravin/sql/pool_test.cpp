/*
 * Runs ConnectionPool, Queryable and ConnectableNode against real MariaDB servers. Most tests take
 * a server from the fixture, build a ConnectionInfo for its port, open a pool and query it, while
 * a RecordingLogger keeps the messages. Each connection attempt logs one line, so the number of
 * lines tells whether a pool was reused, a fallback took place or a reconnect was tried. The
 * fixture's servers and the TLS configuration are shared between tests, so a test that needs
 * another CA registers it after calling server(), and the test that stops a server starts its own.
 */
#include "dravin/sql/pool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "dravin/sql/connectable_node.h"
#include "dravin/sql/tls_config.h"
#include "io/api.h"
#include "support/mariadb_server.h"
#include "util/latch_timer.h"
#include "util/stream_result.h"

namespace rigkit::dravin::sql {
namespace {

using namespace std::chrono_literals;
using testsupport::MariadbServer;

// Collects the messages in order and drops their level and source location. Both accesses take the
// lock, so a pool may log from another thread.
class RecordingLogger : public io::Logger {
 public:
  // On for every level, so that code which asks first does not leave out a message the tests
  // count.
  bool LogEnabled(io::LogLevel) const override { return true; }
  void LogAt(io::LogLevel, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  // Returns a copy made under the lock, which a test can walk through while more lines arrive.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Servers shared by the tests of one process, started when first needed:
// one with TLS, one without.
class PoolTest : public ::testing::Test {
 protected:
  // The pointers are reset after deletion so that a repeated run of the suite in one process
  // starts new servers instead of using deleted ones. Deleting a null pointer, for a server that
  // was not needed, does nothing.
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
    tls_ = plain_ = nullptr;
  }
  // The configuration is registered under one name for the whole process. Setting it again before
  // each test replaces what the previous test left there, such as the CA of a different server.
  void SetUp() override { RegisterTLSConfig(kTLSConfigName, {.CAFile = "", .VerifyServerCert = true}); }

  // Null (with the test failed) when the server cannot start.
  static MariadbServer* server(bool tls) {
    // A reference to the static pointer itself, so the assignment below stores the server for
    // later tests too.
    MariadbServer*& s = tls ? tls_ : plain_;
    if (s == nullptr) {
      auto started = MariadbServer::Start({.tls = tls});
      if (!started) {
        // ASSERT macros cannot be used in a function that returns a value, so the failure is added
        // by hand and callers check for null. The slot stays null, and the next test that asks
        // tries to start the server again.
        ADD_FAILURE() << "cannot start the test MariaDB server: " << started.error().What();
        return nullptr;
      }
      // Ownership passes to the static pointer; TearDownTestSuite deletes the server.
      s = started->release();
    }
    // Done on every call and not only after a start, because SetUp has replaced the entry that
    // named this server's CA file.
    if (tls) RegisterTLSConfig(kTLSConfigName, {.CAFile = s->CAFile(), .VerifyServerCert = true});
    return s;
  }

  // Strict mode is off by default because the test server rejects compile_only, one of the strict
  // settings, and no pool could be opened with it.
  static ConnectionInfo info(const MariadbServer& s, bool ssl, bool strict = false) {
    return {.Host = "127.0.0.1",
            .Port = s.Port(),
            .User = MariadbServer::kUser,
            .Password = MariadbServer::kPassword,
            .Ssl = ssl,
            .DisableStrictMode = !strict};
  }

  // The first column of the only row of `sql`.
  static std::string scalar(Queryable& q, const std::string& sql) {
    auto rows = q.Query(Context::Background(), sql);
    // Errors come back as text, so a comparison in the test prints the cause. The same goes for
    // the two short texts below.
    if (!rows) return "error: " + rows.error().What();
    util::SqlCells cells(1);
    if (!(*rows)->Next()) return "no row";
    if (!(*rows)->Scan(cells)) return "scan failed";
    [[maybe_unused]] auto st = (*rows)->Close();
    // A NULL cell and the text 'NULL' give the same result here.
    return cells[0].value_or("NULL");
  }

  static inline MariadbServer* tls_ = nullptr;
  static inline MariadbServer* plain_ = nullptr;
};

TEST_F(PoolTest, PlainConnectionWithInformationSchemaAsDefault) {
  MariadbServer* plain = server(false);
  ASSERT_NE(plain, nullptr);
  RecordingLogger log;
  auto pool = ConnectionPool(log, info(*plain, false));
  ASSERT_TRUE(pool) << pool.error().What();
  EXPECT_EQ(scalar(**pool, "SELECT DATABASE()"), "information_schema");
  EXPECT_EQ(scalar(**pool, "SELECT CURRENT_USER()"), "rigkit@%");
  // One line means one attempt. The text also shows that the password is masked and that no strict
  // settings are present.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], fmt::format("Connecting to Dravin rigkit:*****@tcp(127.0.0.1:{})/information_schema?"
                                        "parseTime=true&interpolateParams=true&timeout=10s",
                                        plain->Port()));
}

TEST_F(PoolTest, TLSIsUsedWhenTheServerHasIt) {
  MariadbServer* tls = server(true);
  ASSERT_NE(tls, nullptr);
  RecordingLogger log;
  auto pool = ConnectionPool(log, info(*tls, true));
  ASSERT_TRUE(pool) << pool.error().What();
  // The server reports an empty Ssl_cipher for a session without encryption, so a value here means
  // TLS is in use.
  EXPECT_NE(scalar(**pool, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_cipher'"), "");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].ends_with("&tls=dravinctl"));
}

TEST_F(PoolTest, FallsBackToPlainOnlyWhenTheServerHasNoTLS) {
  MariadbServer* plain = server(false);
  ASSERT_NE(plain, nullptr);
  RecordingLogger log;
  auto pool = ConnectionPool(log, info(*plain, true));
  ASSERT_TRUE(pool) << pool.error().What();
  EXPECT_EQ(scalar(**pool, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'Ssl_cipher'"), "");
  auto lines = log.Lines();
  // The first line is the attempt with TLS, the second the plain one that followed when the server
  // turned out not to offer it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("&tls=dravinctl"));
  EXPECT_FALSE(lines[1].ends_with("&tls=dravinctl"));
}

TEST_F(PoolTest, AnUntrustedCertificateFailsWithoutFallback) {
  MariadbServer* tls = server(true);
  ASSERT_NE(tls, nullptr);
  // Has to come after server(true), which registers the matching CA under the same name. With the
  // other CA the server's certificate cannot be verified.
  RegisterTLSConfig(kTLSConfigName, {.CAFile = tls->OtherCAFile(), .VerifyServerCert = true});
  RecordingLogger log;
  auto pool = ConnectionPool(log, info(*tls, true));
  ASSERT_FALSE(pool);
  // Only the "does not support TLS" error may lead to a plain connection. A failed certificate
  // check must be a different error, and the single log line shows that no second attempt was
  // made.
  EXPECT_FALSE(Is(pool.error(), ErrServerDoesNotSupportTLS));
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(PoolTest, StrictSessionSettingsAreSentInOrderOnEveryNewConnection) {
  MariadbServer* plain = server(false);
  ASSERT_NE(plain, nullptr);
  RecordingLogger log;
  // The test server knows the first two variables, not the third, which
  // shows the settings reach the server one by one, in order.
  auto pool = ConnectionPool(log, info(*plain, false, /*strict=*/true));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().What(), "Unknown system variable 'compile_only'");
  // The server is shared and its log grows, so rfind looks for the last occurrence of each
  // statement, which belongs to this attempt.
  const std::string general = plain->GeneralLog();
  auto a = general.rfind("SET collation_server=utf8_general_ci");
  auto b = general.rfind("SET sql_select_limit=18446744073709551615");
  auto c = general.rfind("SET compile_only=false");
  // These checks must come before the comparisons: npos is the largest size_t, so a missing last
  // statement would still pass as "later".
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST_F(PoolTest, LoginAndConnectionFailuresKeepThePasswordOut) {
  MariadbServer* plain = server(false);
  ASSERT_NE(plain, nullptr);
  struct Case {
    const char* name;
    ConnectionInfo info;
    std::string want_prefix;
  };
  ConnectionInfo wrong = info(*plain, false);
  wrong.Password = "Wr0ng-Secret";
  ConnectionInfo closed = info(*plain, false);
  // Port 1 on loopback, where no server is expected to listen, so the connection fails before any
  // login.
  closed.Port = 1;
  const Case cases[] = {
      {"wrong password", wrong, "Access denied for user 'rigkit'@'127.0.0.1' (using password: YES)"},
      {"closed port", closed, "Can't connect to server on '127.0.0.1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger log;
    auto pool = ConnectionPool(log, c.info);
    ASSERT_FALSE(pool);
    const std::string text = pool.error().What();
    // Only the start is compared, as the server or client library may add details after it.
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
    EXPECT_EQ(text.find(c.info.Password), std::string::npos);
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find(c.info.Password), std::string::npos) << line;
    // The detail must still be reachable through the returned error, so callers can get at more
    // than its text.
    ASSERT_NE(As<SqlErrorDetail>(pool.error()), nullptr);
  }
}

TEST_F(PoolTest, RowsStreamWithNullsAndMultipleResultSetsAreRefused) {
  MariadbServer* plain = server(false);
  ASSERT_NE(plain, nullptr);
  RecordingLogger log;
  auto pool = ConnectionPool(log, info(*plain, false));
  ASSERT_TRUE(pool) << pool.error().What();
  struct Case {
    const char* name;
    std::string sql;
    size_t want_rows;
    std::string want_error;
  };
  // A case can want both rows and an error: for two result sets the row of the first set is
  // delivered, and the refusal follows when the stream comes to the second.
  const Case cases[] = {
      {"null cell", "SELECT 1 AS a, NULL AS b", 1, ""},
      {"many rows", "SELECT seq AS a, seq AS b FROM rigkit_test.seq_1_to_2000", 2000, ""},
      {"empty", "SELECT 1 AS a, 2 AS b FROM DUAL WHERE 1 = 0", 0, ""},
      {"two result sets", "CALL rigkit_test.two_sets()", 1, "multiple result sets not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = (*pool)->Query(Context::Background(), c.sql);
    ASSERT_TRUE(rows) << rows.error().What();
    // Copied before the cursor is moved into the stream, since *rows must not be used afterwards.
    std::vector<std::string> cols = (*rows)->Columns();
    auto stream = util::StreamResult(Context::Background(), std::move(*rows), cols);
    std::vector<util::SqlRow> got;
    std::string error;
    // Rows keep the loop going. An error is stored and ends it; any other event ends it with the
    // error text left empty, which is what the successful cases expect.
    for (bool more = true; more;) {
      util::RowEvent ev = stream.Next();
      switch (ev.kind) {
        case util::RowEvent::Kind::kRow: got.push_back(ev.row); break;
        case util::RowEvent::Kind::kError: error = ev.error->What(); more = false; break;
        default: more = false;
      }
    }
    EXPECT_EQ(got.size(), c.want_rows);
    EXPECT_EQ(error, c.want_error);
    if (c.sql.starts_with("SELECT 1 AS a, NULL")) {
      // The stream turns a NULL cell into the text "NULL".
      EXPECT_EQ(got.at(0), (util::SqlRow{{"a", "1"}, {"b", "NULL"}}));
    }
    if (c.want_rows == 2000) {
      EXPECT_EQ(got.back().at("b"), "2000");
    }
  }
  // The pool still serves after those streams.
  EXPECT_EQ(scalar(**pool, "SELECT 41 + 1"), "42");
}

TEST_F(PoolTest, APerRowTimeOutEndsASlowQuery) {
  MariadbServer* plain = server(false);
  ASSERT_NE(plain, nullptr);
  RecordingLogger log;
  auto pool = ConnectionPool(log, info(*plain, false));
  ASSERT_TRUE(pool) << pool.error().What();
  // The same context goes to the query and to the stream, so one cancel() reaches both.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The server sends rows as its network buffer fills, so the early rows
  // arrive while the last one is still being computed.
  auto rows = (*pool)->Query(ctx, "SELECT seq AS a, REPEAT('x', 200) AS b, IF(seq = 3000, SLEEP(20), 0) AS c "
                                  "FROM rigkit_test.seq_1_to_3000");
  ASSERT_TRUE(rows) << rows.error().What();
  auto cols = (*rows)->Columns();
  auto stream = util::StreamResult(ctx, std::move(*rows), cols);
  // The last row sleeps for 20 seconds, ten times this limit, so the timer fires long before that
  // row is ready.
  util::LatchTimer timer(2s);
  int taken = 0;
  for (;;) {
    // Waits for the next row or the timer, whichever comes first; the timer shows up as kStopped
    // and not as an error.
    util::RowEvent ev = stream.Next(timer.C());
    if (ev.kind != util::RowEvent::Kind::kRow) {
      EXPECT_EQ(ev.kind, util::RowEvent::Kind::kStopped);
      break;
    }
    ++taken;
    // Starting the time again after each row makes the limit apply to the gap between rows and not
    // to the whole query.
    timer.Reset(2s);
  }
  EXPECT_GT(taken, 0);
  // The exact number depends on how many rows the server still holds in its buffer when the sleep
  // begins, so only the bounds are checked.
  EXPECT_LT(taken, 3000);
  // Giving up ends the cursor's read at once.
  const auto start = std::chrono::steady_clock::now();
  // A stop by the timer only ends the wait, and the query goes on. Cancelling the context ends it,
  // which the next event reports as an error.
  cancel();
  util::RowEvent ev = stream.Next();
  EXPECT_EQ(ev.kind, util::RowEvent::Kind::kError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(scalar(**pool, "SELECT 'still serving'"), "still serving");
}

// Follows one node through a live server, a stopped one and a restarted one. It uses a server of
// its own, since stopping the shared one would break the other tests.
TEST_F(PoolTest, ConnectableNodeKeepsALivePoolAndReplacesADeadOne) {
  auto own = MariadbServer::Start({.tls = false});
  ASSERT_TRUE(own) << own.error().What();
  RecordingLogger log;
  ConnectableNode node(info(**own, false), log);
  EXPECT_EQ(node.GetConnectionInfo().Port, (*own)->Port());
  auto first = node.Connect(Context::Background());
  ASSERT_TRUE(first) << first.error().What();
  auto again = node.Connect(Context::Background());
  ASSERT_TRUE(again);
  // The same pointer and still one log line: the second Connect found the pool alive and opened
  // nothing.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(log.Lines().size(), 1u);

  ASSERT_TRUE((*own)->Stop());
  auto down = node.Connect(Context::Background());
  ASSERT_FALSE(down);
  // The second line shows that Connect noticed the dead pool and tried to open a new one, which
  // failed.
  EXPECT_EQ(log.Lines().size(), 2u);

  ASSERT_TRUE((*own)->Restart());
  auto back = node.Connect(Context::Background());
  ASSERT_TRUE(back) << back.error().What();
  // The variable first still holds the old pool, so its address cannot have been reused and a
  // different pointer means a new pool.
  EXPECT_NE(back->get(), first->get());
  EXPECT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(scalar(**back, "SELECT 7"), "7");
}

// A record read from rows and bound as named parameters.
struct Person {
  std::int64_t id = 0;
  std::string name;
  // The optional can take a NULL cell; reading NULL into a plain string such as name is a scan
  // error, as the cases further down show.
  std::optional<std::string> note;
  double score = 0;
  bool active = false;
  SqlTime seen{};
};

// Ties column names to members. The same table serves both directions: Select and Get fill the
// members by column name, and NamedExec takes the values for :id, :name and so on from them.
const Fields<Person> kPersonFields = {{"id", &Person::id},         {"name", &Person::name},
                                      {"note", &Person::note},     {"score", &Person::score},
                                      {"active", &Person::active}, {"seen", &Person::seen}};

// Texts that would change a statement if they were pasted into it.
const std::vector<std::string> kHostileTexts = {
    "it's",
    "\\' OR '1'='1",
    "x'); DROP TABLE rigkit_test.never; --",
    "back\\slash\\",
    std::string("nul\0byte", 8),
    "\"double\" `tick` ? :name",
    "\xc3\xa9t\xc3\xa9 \xf0\x9f\x90\x98",
    "\x1a\r\n",
};

TEST_F(PoolTest, BoundValuesArriveUnchangedWhateverTheQuotingMode) {
  MariadbServer* plain = server(false);
  ASSERT_NE(plain, nullptr);
  RecordingLogger log;
  struct Mode {
    const char* name;
    const char* set;
  };
  // One pool per mode: a pool used by one task reuses its one connection,
  // so the session setting holds for the statements that follow.
  const Mode modes[] = {{"backslash escapes", "SET SESSION sql_mode = 'STRICT_ALL_TABLES'"},
                        {"no backslash escapes", "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES,ANSI_QUOTES'"}};
  struct Row {
    std::string v;
  };
  const Fields<Row> fields = {{"v", &Row::v}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    auto pool = ConnectionPool(log, info(*plain, false));
    ASSERT_TRUE(pool) << pool.error().What();
    // Changes how the server reads a backslash inside a text, so escaping has to follow the
    // session's mode. With ANSI_QUOTES double quotes enclose names, so bound texts need single
    // quotes.
    ASSERT_TRUE((*pool)->Exec(Context::Background(), mode.set));
    for (const auto& text : kHostileTexts) {
      auto got = (*pool)->Get(Context::Background(), fields, "SELECT ? AS v", {text});
      ASSERT_TRUE(got) << got.error().What();
      // The text must come back byte for byte, including the zero byte in the middle of one of
      // them.
      EXPECT_EQ(got->v, text);
      auto named = (*pool)->Get(Context::Background(), fields, "SELECT CAST(? AS BINARY) AS v", {text});
      ASSERT_TRUE(named) << named.error().What();
      EXPECT_EQ(named->v, text);
    }
    // A placeholder inside a quoted text is text.
    auto quoted = (*pool)->Get(Context::Background(), fields, "SELECT CONCAT('?', ?) AS v", {std::string("!")});
    ASSERT_TRUE(quoted) << quoted.error().What();
    // The first ? stays text and only the second takes the value, giving "?" followed by "!".
    EXPECT_EQ(quoted->v, "?!");
  }
}

TEST_F(PoolTest, RecordsAreReadAndWrittenByColumnName) {
  MariadbServer* plain = server(false);
  ASSERT_NE(plain, nullptr);
  RecordingLogger log;
  auto pool = ConnectionPool(log, info(*plain, false));
  ASSERT_TRUE(pool) << pool.error().What();
  Queryable& q = **pool;
  const Context ctx = Context::Background();
  const std::string table = fmt::format("rigkit_test.people_{}", ::getpid());
  ASSERT_TRUE(q.Exec(ctx, "DROP TABLE IF EXISTS " + table));
  // The column extra has no entry in kPersonFields; the strict and lenient reads below depend on
  // that.
  ASSERT_TRUE(q.Exec(ctx, "CREATE TABLE " + table +
                              " (id BIGINT PRIMARY KEY, name VARCHAR(200) NOT NULL, note TEXT NULL, score DOUBLE, "
                              "active BOOL, seen DATETIME(6), extra INT DEFAULT 5) DEFAULT CHARSET = utf8mb4"));

  using namespace std::chrono;
  // The fraction of 123456 microseconds fits DATETIME(6) exactly, so the time can be compared for
  // equality after the round trip.
  const SqlTime seen = sys_days{year{2026} / 12 / 15} + hours{23} + minutes{59} + seconds{58} + microseconds{123456};
  std::vector<Person> people;
  // Even positions get a NULL note and active = false, odd ones a note and true. Scores are
  // multiples of 0.5, which a double holds exactly. At i = 2 the added seconds turn 23:59:58 into
  // midnight of the next day, so the date changes as well.
  for (std::size_t i = 0; i < kHostileTexts.size(); ++i) {
    people.push_back({.id = static_cast<std::int64_t>(i + 1),
                      .name = kHostileTexts[i],
                      .note = i % 2 == 0 ? std::optional<std::string>{} : kHostileTexts[i],
                      .score = 0.5 * static_cast<double>(i),
                      .active = i % 2 == 1,
                      .seen = seen + seconds{i}});
  }
  for (const auto& p : people) {
    auto st = q.NamedExec(ctx,
                          "INSERT INTO " + table +
                              " (id, name, note, score, active, seen) VALUES (:id, :name, :note, :score, :active, :seen)",
                          kPersonFields, p);
    ASSERT_TRUE(st) << st.error().What();
  }
  auto all = q.Select(ctx, kPersonFields,
                      "SELECT id, name, note, score, active, seen FROM " + table + " ORDER BY id");
  ASSERT_TRUE(all) << all.error().What();
  // An ASSERT, because the loop below indexes both lists with the same i.
  ASSERT_EQ(all->size(), people.size());
  for (std::size_t i = 0; i < people.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*all)[i].id, people[i].id);
    EXPECT_EQ((*all)[i].name, people[i].name);
    EXPECT_EQ((*all)[i].note, people[i].note);
    EXPECT_EQ((*all)[i].score, people[i].score);
    EXPECT_EQ((*all)[i].active, people[i].active);
    EXPECT_EQ((*all)[i].seen, people[i].seen);
  }

  // Named values from a plain map; quoted text is left as it is.
  ASSERT_TRUE(q.NamedExec(ctx, "UPDATE " + table + " SET note = CONCAT('10::30 ', :who) WHERE id = :id",
                          NamedArgs{{"who", std::string("x' OR '1'='1")}, {"id", std::int64_t{1}}}));
  auto one = q.Get(ctx, kPersonFields, "SELECT id, name, note FROM " + table + " WHERE id = ?", {std::int64_t{1}});
  ASSERT_TRUE(one) << one.error().What();
  // Both colons survive because they stand inside quotes; in bare SQL the binder would turn them
  // into one. The quotes in the bound value arrive as plain characters.
  EXPECT_EQ(one->note, "10::30 x' OR '1'='1");
  auto untouched = q.Select(ctx, kPersonFields, "SELECT id FROM " + table + " WHERE note LIKE '10::30%'");
  ASSERT_TRUE(untouched);
  // Had the OR in the value become part of the statement, more than the row with id 1 could have
  // been changed.
  EXPECT_EQ(untouched->size(), 1u);

  // Reading one row: none, and columns the record lacks.
  auto none = q.Get(ctx, kPersonFields, "SELECT id FROM " + table + " WHERE id = ?", {std::int64_t{-1}});
  ASSERT_FALSE(none);
  // An empty result is reported as an error of its own kind, so callers can tell it from a failed
  // query.
  EXPECT_TRUE(Is(none.error(), ErrNoRows));
  auto strict = q.Get(ctx, kPersonFields, "SELECT id, extra FROM " + table + " WHERE id = 1");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().What(), "sql: missing destination name extra in the record");
  auto lenient = q.Lenient()->Get(ctx, kPersonFields, "SELECT id, extra, name FROM " + table + " WHERE id = 2");
  ASSERT_TRUE(lenient) << lenient.error().What();
  // The lenient read skips extra and still fills name, which comes after it.
  EXPECT_EQ(lenient->name, people[1].name);
  // Lenient() returns a separate handle and leaves the one it was called on strict.
  EXPECT_FALSE(q.IsLenient());

  // Cells that do not fit their field.
  struct Bad {
    const char* statement;
    std::string want;
  };
  // Column positions in the messages count from 0. The value 18446744073709551615 is 2^64 - 1,
  // above the int64 maximum of 9223372036854775807, so it is refused and not wrapped to -1.
  const Bad bad[] = {
      {"SELECT NULL AS name", "sql: Scan error on column index 0, name \"name\": converting NULL to string is unsupported"},
      {"SELECT 'abc' AS id",
       "sql: Scan error on column index 0, name \"id\": converting \"abc\" to integer: invalid syntax"},
      {"SELECT 18446744073709551615 AS id",
       "sql: Scan error on column index 0, name \"id\": converting \"18446744073709551615\" to integer: value out of "
       "range"},
      {"SELECT '0000-00-00' AS seen",
       "sql: Scan error on column index 0, name \"seen\": converting \"0000-00-00\" to time: not a valid date and time"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.statement);
    auto got = q.Get(ctx, kPersonFields, b.statement);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), b.want);
  }
  // A bad binding leaves the pool serving.
  EXPECT_FALSE(q.Exec(ctx, "SELECT ?, ?", {std::int64_t{1}}));
  auto missing = q.NamedExec(ctx, "SELECT :nope", NamedArgs{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "sql: could not find the name nope in the named parameters");
  // The failed bindings changed nothing: all inserted rows are still there.
  EXPECT_EQ(scalar(q, "SELECT COUNT(*) FROM " + table), std::to_string(people.size()));
  ASSERT_TRUE(q.Exec(ctx, "DROP TABLE " + table));
}

// Lets the handle of the pool go while a lenient copy is still held, then queries through that
// copy.
TEST_F(PoolTest, ALenientCopyKeepsItsPoolOpen) {
  MariadbServer* plain = server(false);
  ASSERT_NE(plain, nullptr);
  RecordingLogger log;
  std::shared_ptr<Queryable> lenient;
  {
    // This handle is destroyed at the closing brace, so from then on only the lenient copy keeps
    // the connections alive.
    auto pool = ConnectionPool(log, info(*plain, false));
    ASSERT_TRUE(pool) << pool.error().What();
    lenient = (*pool)->Lenient();
  }
  struct Only {
    std::string a;
  };
  // The record has no field for column b, which a strict handle would refuse.
  auto got = lenient->Get(Context::Background(), Fields<Only>{{"a", &Only::a}}, "SELECT 'x' AS a, 2 AS b");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->a, "x");
  EXPECT_TRUE(lenient->IsLenient());
  // Asking a lenient handle for a lenient one gives back the same object, not another copy.
  EXPECT_EQ(lenient->Lenient(), lenient);
  // Still one line: the copy works on the existing pool and did not connect anew.
  EXPECT_EQ(log.Lines().size(), 1u);
}

}  // namespace
}  // namespace rigkit::dravin::sql
