#include "dravin/sql/pool.h"

#include <gtest/gtest.h>

#include <chrono>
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

class RecordingLogger : public io::Logger {
 public:
  bool LogEnabled(io::LogLevel) const override { return true; }
  void LogAt(io::LogLevel, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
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
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
    tls_ = plain_ = nullptr;
  }
  void SetUp() override { RegisterTLSConfig(kTLSConfigName, {.CAFile = "", .VerifyServerCert = true}); }

  // Null (with the test failed) when the server cannot start.
  static MariadbServer* server(bool tls) {
    MariadbServer*& s = tls ? tls_ : plain_;
    if (s == nullptr) {
      auto started = MariadbServer::Start({.tls = tls});
      if (!started) {
        ADD_FAILURE() << "cannot start the test MariaDB server: " << started.error().What();
        return nullptr;
      }
      s = started->release();
    }
    if (tls) RegisterTLSConfig(kTLSConfigName, {.CAFile = s->CAFile(), .VerifyServerCert = true});
    return s;
  }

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
    if (!rows) return "error: " + rows.error().What();
    util::SqlCells cells(1);
    if (!(*rows)->Next()) return "no row";
    if (!(*rows)->Scan(cells)) return "scan failed";
    [[maybe_unused]] auto st = (*rows)->Close();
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
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("&tls=dravinctl"));
  EXPECT_FALSE(lines[1].ends_with("&tls=dravinctl"));
}

TEST_F(PoolTest, AnUntrustedCertificateFailsWithoutFallback) {
  MariadbServer* tls = server(true);
  ASSERT_NE(tls, nullptr);
  RegisterTLSConfig(kTLSConfigName, {.CAFile = tls->OtherCAFile(), .VerifyServerCert = true});
  RecordingLogger log;
  auto pool = ConnectionPool(log, info(*tls, true));
  ASSERT_FALSE(pool);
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
  const std::string general = plain->GeneralLog();
  auto a = general.rfind("SET collation_server=utf8_general_ci");
  auto b = general.rfind("SET sql_select_limit=18446744073709551615");
  auto c = general.rfind("SET compile_only=false");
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
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
    EXPECT_EQ(text.find(c.info.Password), std::string::npos);
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find(c.info.Password), std::string::npos) << line;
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
    std::vector<std::string> cols = (*rows)->Columns();
    auto stream = util::StreamResult(Context::Background(), std::move(*rows), cols);
    std::vector<util::SqlRow> got;
    std::string error;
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
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The server sends rows as its network buffer fills, so the early rows
  // arrive while the last one is still being computed.
  auto rows = (*pool)->Query(ctx, "SELECT seq AS a, REPEAT('x', 200) AS b, IF(seq = 3000, SLEEP(20), 0) AS c "
                                  "FROM rigkit_test.seq_1_to_3000");
  ASSERT_TRUE(rows) << rows.error().What();
  auto cols = (*rows)->Columns();
  auto stream = util::StreamResult(ctx, std::move(*rows), cols);
  util::LatchTimer timer(2s);
  int taken = 0;
  for (;;) {
    util::RowEvent ev = stream.Next(timer.C());
    if (ev.kind != util::RowEvent::Kind::kRow) {
      EXPECT_EQ(ev.kind, util::RowEvent::Kind::kStopped);
      break;
    }
    ++taken;
    timer.Reset(2s);
  }
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, 3000);
  // Giving up ends the cursor's read at once.
  const auto start = std::chrono::steady_clock::now();
  cancel();
  util::RowEvent ev = stream.Next();
  EXPECT_EQ(ev.kind, util::RowEvent::Kind::kError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(scalar(**pool, "SELECT 'still serving'"), "still serving");
}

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
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(log.Lines().size(), 1u);

  ASSERT_TRUE((*own)->Stop());
  auto down = node.Connect(Context::Background());
  ASSERT_FALSE(down);
  EXPECT_EQ(log.Lines().size(), 2u);

  ASSERT_TRUE((*own)->Restart());
  auto back = node.Connect(Context::Background());
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_NE(back->get(), first->get());
  EXPECT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(scalar(**back, "SELECT 7"), "7");
}

}  // namespace
}  // namespace rigkit::dravin::sql
