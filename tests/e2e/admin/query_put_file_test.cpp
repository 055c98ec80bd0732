// query and put-file of the built dravin-admin: through the simulator's
// dravinctl, directly against a real MariaDB server, and real copies over
// scp to loopback hosts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "e2e/admin/admin_lab.h"
#include "e2e/admin/lab_suite.h"
#include "support/loopback_port.h"
#include "support/mariadb_server.h"
#include "support/text_match.h"

namespace rigkit::e2e::admin {
namespace {

using testing::Has;
using testsupport::MariadbServer;

#define EXPECT_HAS(text, part) EXPECT_TRUE(Has(text, part)) << "missing: " << (part) << "\nin:\n" << (text)

class QueryPutFile : public LabSuite<2> {
 protected:
  static void TearDownTestSuite() {
    LabSuite<2>::TearDownTestSuite();
    db_.reset();
  }
  void SetUp() override {
    LabSuite<2>::SetUp();
    if (HasFatalFailure()) return;
    auto ids = lab_->Reset({{.host = 0, .role = "Master"}, {.host = 1, .role = "Leaf", .group = 1}});
    ASSERT_TRUE(ids) << ids.error().What();
    ids_ = *ids;
  }

  static MariadbServer& Db() {
    if (!db_) {
      auto s = MariadbServer::Start({.tls = false});
      if (!s) ADD_FAILURE() << "the MariaDB test server: " << s.error().What();
      if (s) db_ = std::move(*s);
    }
    return *db_;
  }


  // A direct query against the MariaDB server as its test user.
  testing::ProcessResult Direct(std::vector<std::string> args) {
    std::vector<std::string> all{"query", "--host", "127.0.0.1", "--port", std::to_string(Db().Port()), "--user",
                                 MariadbServer::kUser, "--password", MariadbServer::kPassword};
    all.insert(all.end(), args.begin(), args.end());
    return lab_->Admin(all);
  }

  static inline std::unique_ptr<MariadbServer> db_;
  std::vector<std::string> ids_;
};

TEST_F(QueryPutFile, QueryFlagRules) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"query", "--dravin-id", "0123456789"}, "query must be run with --sql"},
      {{"query", "--sql", "select 1"}, "query: --dravin-id or --host is required to run the query"},
      {{"query", "--sql", "x", "--dravin-id", "0123456789", "--port", "3307"},
       "query: --dravin-id and --port cannot be specified together"},
      {{"query", "--sql", "x", "--dravin-id", "0123456789", "--host", "h"},
       "query: --dravin-id and --host cannot be specified together"},
      {{"query", "--sql", "x", "--host", "h", "--ctl-host", "h"}, "query: --ctl-host cannot be used with --host"},
      {{"query", "--sql", "x", "--dravin-id", "short"}, "dravin-id must be at least 10 characters"},
      {{"put-file", "-s", "/etc/hostname", "-t", "/srv/x"},
       "use --host or --all arguments to provide at least one target node"},
      {{"put-file", "--all", "--host", "h", "-s", "/etc/hostname", "-t", "/srv/x"},
       "the --host and --all arguments cannot be used together"},
      {{"put-file", "--all", "-s", "/etc/hostname"}, "the --target-path cannot be empty"},
      {{"put-file", "--all", "-s", "/etc/hostname", "-t", "dir/file"}, "the --target-path should be absolute"},
      {{"put-file", "--all", "-t", "/srv/x/file"}, "the --source-path cannot be empty"},
  };
  for (const auto& c : cases) {
    auto r = Lab().Admin(c.args);
    EXPECT_EQ(r.code, 1) << c.message;
    EXPECT_HAS(r.err, c.message);
  }
  EXPECT_TRUE(Lab().Calls().empty()) << "a refused command contacted a host";
}

TEST_F(QueryPutFile, QueryThroughDravinctl) {
  ASSERT_TRUE(Lab().World().AddSqlAnswer({.statement = "SELECT 1", .columns = {"1"}, .rows = {{{"1", "1"}}}}));
  auto r = Lab().Admin({"query", "--dravin-id", ids_[1], "--sql", "SELECT 1", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Rigkit will perform the following actions on host " + Lab().Hostname(1) + ":");
  EXPECT_HAS(r.out, "Run 'dravinctl query --sql SELECT 1'");
  EXPECT_HAS(r.out, "Successfully ran 'dravinctl query'");
  EXPECT_HAS(r.out, "| 1 |");

  // Declined in JSON: a plain error, not the printed refusal record.
  r = Lab().Admin({"query", "--dravin-id", ids_[1], "--sql", "SELECT 1", "--json"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_HAS(r.err, "Changes aborted. --json must be used with --yes");
}

TEST_F(QueryPutFile, QueryDirect) {
  auto r = Direct({"--sql", "DO 1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Query OK");
  r = Direct({"--sql", "SELECT 1 AS a FROM DUAL WHERE 0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Empty result set");

  r = Direct({"--sql", "SELECT REPEAT('x', 70) AS longcell, NULL AS nothing"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, std::string(57, 'x') + "...");
  EXPECT_FALSE(Has(r.out, std::string(58, 'x'))) << r.out;
  EXPECT_HAS(r.out, "NULL");

  r = Direct({"--sql", "SELECT 'a' AS c UNION ALL SELECT 'b'", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["columns"], nlohmann::json::array({"c"}));
  EXPECT_EQ(j["rows"], nlohmann::json::parse(R"([{"c":"a"},{"c":"b"}])"));
  r = Direct({"--sql", "DO 1", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::object());
}

TEST_F(QueryPutFile, QueryDirectRowTimeout) {
  // The first row is big enough to leave the server's buffer at once; the
  // second comes two seconds later.
  const std::string pause =
      "SELECT seq, SLEEP(IF(seq = 2, 2, 0)) AS s, REPEAT('x', 40000) AS pad FROM mysql.seq_1_to_2";
  auto r = Direct({"--sql", pause, "--row-timeout", "1s"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_HAS(r.err, "took too long to fetch query result row");
  r = Direct({"--sql", pause, "--row-timeout", "0", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["rows"].size(), 2u);
}

TEST_F(QueryPutFile, QueryDirectPasswordsAndFailures) {
  const std::string port = std::to_string(Db().Port());
  const std::vector<std::string> base{"query", "--host", "127.0.0.1", "--port", port,
                                      "--user", MariadbServer::kUser, "--sql", "SELECT 1 AS one", "-vvv"};
  // The password from the environment; it shows in no line at any level.
  auto r = AdminWith(base, {{"DRAVIN_PASSWORD", MariadbServer::kPassword}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "| 1 ");
  EXPECT_FALSE(Has(r.out + r.err, MariadbServer::kPassword)) << r.out << r.err;

  auto wrong = base;
  wrong.insert(wrong.end(), {"--password", "not-the-password"});
  r = Lab().Admin(wrong);
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "Access denied");
  EXPECT_FALSE(Has(r.out + r.err, "not-the-password")) << r.out << r.err;

  r = Lab().Admin({"query", "--host", "127.0.0.1", "--port", std::to_string(testing::FreeLoopbackPort()), "--sql",
                   "SELECT 1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "Can't connect");
}

// A failing query shows none of its secrets, at -vvv and in JSON format:
// not the password given with --password when the server echoes the
// statement back in its error, and not a password written into the
// statement itself, which the suite never registered, in the plan, the
// command lines it logs or the error of the dravinctl run.
TEST_F(QueryPutFile, FailingQueriesShowNoSecret) {
  const std::string pw = MariadbServer::kPassword;
  const std::string stmtPw = "pw-5d1e77";
  const std::string stmt = "CREATE USER 'app'@'%' IDENTIFIED BY '" + stmtPw + "'";
  // The server's error quotes the statement from where it stopped reading.
  ASSERT_TRUE(Lab().World().AddSqlAnswer(
      {.statement = stmt,
       .error = "Error 1064: You have an error in your SQL syntax; check the manual for the right syntax to use near "
                "'IDENTIFIED BY '" + stmtPw + "'' at line 1"}));
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "human");
    std::vector<std::string> direct{"query", "--host", "127.0.0.1", "--port", std::to_string(Db().Port()), "--user",
                                    MariadbServer::kUser, "--password", pw, "--sql", "SELEC '" + pw + "'", "-vvv"};
    std::vector<std::string> viaDravinctl{"query", "--dravin-id", ids_[1], "--sql", stmt, "--yes", "-vvv"};
    if (json) {
      direct.push_back("--json");
      viaDravinctl.push_back("--json");
    }
    auto r = Lab().Admin(direct);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_HAS(r.err, "error in your SQL syntax");
    EXPECT_HAS(r.err, "*****");
    EXPECT_FALSE(Has(r.out + r.err, pw)) << r.out << r.err;

    r = Lab().Admin(viaDravinctl);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_HAS(r.err, "Error 1064: You have an error in your SQL syntax");
    EXPECT_HAS(r.err, "*****");
    EXPECT_FALSE(Has(r.out + r.err, stmtPw)) << r.out << r.err;
  }
}

// The password forms a statement can carry, through dravinctl at -vvv: none
// shows in the plan on standard output, in the logged command lines or in
// the error that echoes the statement back.
TEST_F(QueryPutFile, FailingQueriesShowNoPasswordOfAnyForm) {
  struct Case {
    std::string secret, statement;
  };
  const Case cases[] = {
      {"pw-set-71", "SET PASSWORD FOR 'a'@'%' = PASSWORD('pw-set-71')"},
      {"pw-set-72", "SET PASSWORD FOR `a`@`%` = 'pw-set-72'"},
      {"pw-with-73", "CREATE USER 'a'@'%' IDENTIFIED WITH mysql_native_password BY 'pw-with-73'"},
      {"pw-hash-74", "GRANT ALL ON *.* TO 'a'@'%' IDENTIFIED BY PASSWORD '*pw-hash-74'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    ASSERT_TRUE(Lab().World().AddSqlAnswer(
        {.statement = c.statement,
         .error = "Error 1064: You have an error in your SQL syntax; check the manual for the right syntax to use near '" +
                  c.statement.substr(c.statement.find('=') == std::string::npos ? c.statement.find("IDENTIFIED")
                                                                                 : c.statement.find('=')) +
                  "' at line 1"}));
    auto r = Lab().Admin({"query", "--dravin-id", ids_[1], "--sql", c.statement, "--yes", "-vvv"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_HAS(r.out, "Run 'dravinctl query --sql ");
    EXPECT_HAS(r.err, "Running command");
    EXPECT_HAS(r.err, "Error 1064: You have an error in your SQL syntax");
    EXPECT_FALSE(Has(r.out + r.err, c.secret)) << r.out << r.err;
  }
}

// Both hosts are the one machine, so one of them stands for the copies.
class PutFileLoopback : public QueryPutFile {
 protected:
  void SetUp() override {
    QueryPutFile::SetUp();
    if (HasFatalFailure()) return;
    // Writable by the hosts' login user, which the copies run as.
    dir_ = "/tmp/rigkit-putfile-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    source_ = dir_ + "/source.txt";
    std::ofstream(source_) << "payload\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, source_;
};

TEST_F(PutFileLoopback, CopiesChecksExistingAndForce) {
  const std::string target = dir_ + "/made/below/file";
  auto r = Lab().Admin({"put-file", "--host", Lab().Hostname(0), "-s", source_, "-t", target, "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "Rigkit is going to upload \"" + source_ + "\" to the following hosts:");
  EXPECT_HAS(r.out, "✓ Successfully copied to \"" + Lab().Hostname(0) + "\"");
  EXPECT_HAS(r.out, "✓ Done! Successfully copied the file to 1 host(s)");
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "payload\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  r = Lab().Admin({"put-file", "--host", Lab().Hostname(0), "-s", source_, "-t", target, "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out, "The file exists on the following hosts:");
  EXPECT_HAS(r.err, "If you would like to rewrite the file on these hosts: rerun put-file command with --force flag");

  std::ofstream(source_) << "second\n";
  r = Lab().Admin({"put-file", "--host", Lab().Hostname(0), "-s", source_, "-t", target, "--yes", "--force", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::ifstream again(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "second\n");
}

TEST_F(PutFileLoopback, UnavailableHostsAndLookups) {
  const std::string target = dir_ + "/file";
  ASSERT_TRUE(Lab().Ssh(1).Stop());
  auto r = Lab().Admin({"put-file", "--all", "-s", source_, "-t", target, "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out, "The following hosts are unavailable:\n  · " + Lab().Hostname(1));
  EXPECT_HAS(r.err, "rerun put-file command with --force flag");
  EXPECT_FALSE(std::filesystem::exists(target));

  r = Lab().Admin({"put-file", "--all", "-s", source_, "-t", target, "--yes", "--force"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_HAS(r.out, "Done! Successfully copied the file to 1 host(s)");

  r = Lab().Admin({"put-file", "--host", "127.0.0.250", "-s", source_, "-t", target, "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out, "Failed to lookup the following hosts:\n  · 127.0.0.250: ");
  r = Lab().Admin({"put-file", "--host", "127.0.0.250", "-s", source_, "-t", target, "--yes", "--force"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.err, "No hosts selected to copy the file");
}

// --force passes over the hosts that cannot be reached or checked; the
// hosts an interrupt cut short are no such hosts, and a copy to none of them
// is no success.
TEST_F(PutFileLoopback, AnInterruptBeforeTheCopyIsNoCopyToTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  } cases[] = {
      {"text", {"--force"}},
      {"json", {"--json", "--force"}},
      // Nor is it a reason to be told to pass over those hosts.
      {"text, without --force", {}},
  };
  FaultsClearedAtEnd clear{Lab()};
  const std::string target = dir_ + "/file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Lab().World().ClearFaults());
    // The second host's dravinctl answers what its connection asks long
    // after the signal, which comes while the hosts are still looked at.
    ASSERT_TRUE(Lab().World().AddFault({.host = Lab().SimHost(1), .subcommand = "env", .delayMs = 20000}));
    std::vector<std::string> args{"put-file", "--all", "-s", source_, "-t", target, "--yes"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = Lab().InterruptDuring(args, 1, "env", SIGINT);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_HAS(r.err, "aborting (context canceled)");
    EXPECT_FALSE(Has(r.err, "rerun put-file command with --force")) << r.err;
    EXPECT_FALSE(Has(r.out, "Done!")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

TEST_F(PutFileLoopback, FailedCopyIsSummed) {
  // A directory in the way of the target's parent makes the copy fail.
  std::ofstream(dir_ + "/blocker") << "";
  auto r = Lab().Admin({"put-file", "--host", Lab().Hostname(0), "-s", source_, "-t", dir_ + "/blocker/file", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_HAS(r.out, "✘ Failed on host \"" + Lab().Hostname(0) + "\" with error \"");
  EXPECT_HAS(r.out, "Failed to copy a file on all hosts:");
  EXPECT_HAS(r.err, "Failed to copy the file to 1 out of 1 host(s)");
}

// ssh reads its option values as a list of words and expands "%" tokens in
// the socket and key paths: a runtime directory with a blank and a "%", and
// a key whose path holds a "%", still connect, run commands over the socket
// and copy files through it, and leave no ssh behind.
TEST_F(PutFileLoopback, RuntimeDirAndKeyPathsWithBlanksAndPercent) {
  const std::string runtime = dir_ + "/run 100%q";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::string keyDir = dir_ + "/keys %q";
  std::filesystem::create_directories(keyDir);
  const std::string key = keyDir + "/id%q";
  std::filesystem::copy_file(Lab().IdentityFile(), key);
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The registered hosts, with that key.
  std::ifstream in(Lab().StateFile());
  std::string state((std::istreambuf_iterator<char>(in)), {});
  ASSERT_NE(state.find(Lab().IdentityFile()), std::string::npos) << state;
  for (auto at = state.find(Lab().IdentityFile()); at != std::string::npos; at = state.find(Lab().IdentityFile(), at)) {
    state.replace(at, Lab().IdentityFile().size(), key);
  }
  const std::string stateFile = dir_ + "/state.hcl";
  std::ofstream(stateFile) << state;

  const std::string target = dir_ + "/copied";
  auto r = Lab().Admin({"put-file", "--runtime-dir", runtime, "--state-file", stateFile, "--host", Lab().Hostname(0),
                        "-s", source_, "-t", target, "--yes"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "✓ Done! Successfully copied the file to 1 host(s)");
  std::ifstream copied(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(copied)), {}), "payload\n");
  // No ssh is left (its own arguments name the directory with "%" doubled).
  auto left = testing::RunLocal("/usr/bin/pgrep", {"-af", dir_ + "/run 100%"});
  EXPECT_FALSE(left.has_value()) << *left;
  EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

}  // namespace
}  // namespace rigkit::e2e::admin
