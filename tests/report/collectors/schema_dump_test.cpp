/*
 * Runs the schema and backtrace collectors against a simulated cluster and compares what they
 * produce with expected text. The fixture builds one host with two nodes and one database; a test
 * then changes that world through Update, runs a collector by name with sim.Run, and looks at the
 * returned files, at the error, or at the SQL the simulator logged. The log spans all runs of a
 * test, so the fixture keeps a position in it, and a test that counts statements has to drain it
 * just before the run it measures. Backtrace checks use a simulator of their own, as they need
 * other node roles and rows.
 */
#include "report/collectors/schema_dump.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "collect_helpers.h"
#include "fakes/dravinctl/world.h"
#include "sql_sim.h"

namespace rigkit::report::collectors {
namespace {

using testhelp::BodyText;
using testhelp::DataOf;
using testhelp::FilePaths;
using testhelp::SqlSim;

// A master and a child aggregator on one host, one database with two
// tables, a procedure and a pipeline.
struct SchemaDump : ::testing::Test {
  void SetUp() override {
    sim.AddHost("h1");
    master = sim.Node("h1", "Master", 3306);
    child = sim.Node("h1", "Aggregator", 3307);
    ASSERT_TRUE(sim.world->AddDatabase("db1", 2));
    // The objects set here are the ones that header and pipelines below spell out, so a change on
    // one side needs the same change on the other.
    ASSERT_TRUE(sim.world->Update([](testing::sim::World& w) -> Status {
      auto& db = w.cluster.databases[0];
      db.tables = {{"t1"}, {"t2"}};
      db.procedures["p1"] = "BEGIN SELECT 1; END";
      db.pipelines["pl1"] = "CREATE PIPELINE pl1 AS LOAD DATA S3 'b/p' INTO TABLE t1";
      return Ok();
    }));
  }

  // Puts all nodes of h1 on one version. A failed assertion in here ends this helper but not the
  // test that called it.
  void SetVersion(const std::string& version) {
    ASSERT_TRUE(sim.world->Update([&](testing::sim::World& w) -> Status {
      for (auto& n : w.hosts["h1"].nodes) n.version = version;
      return Ok();
    }));
  }

  // The SQL texts sent since the last call.
  std::vector<std::string> Statements() {
    std::vector<std::string> out;
    auto all = sim.QueryArgs();
    for (std::size_t i = seen; i < all.size(); ++i) {
      // Each logged call has to carry "--sql" followed by its statement, because the element after
      // the match is what gets collected.
      auto it = std::find(all[i].begin(), all[i].end(), "--sql");
      out.push_back(*(it + 1));
    }
    // Moving the position to the end is what makes the next call start fresh: after five logged
    // calls it is 5, and call number six is the first one returned next time.
    seen = all.size();
    return out;
  }

  // The part of the dump both nodes share. The database statements are commented out, so loading
  // the dump neither creates nor switches a database. The procedure sits between DELIMITER lines
  // because its body holds semicolons of its own.
  const std::string header =
      "-- Database: `db1`\n\n-- CREATE DATABASE IF NOT EXISTS `db1`;\n\n-- USE `db1`;\n\n"
      "-- Table: `db1`.`t1`\nCREATE TABLE `t1` (`id` bigint(20) NOT NULL);\n\n"
      "-- Table: `db1`.`t2`\nCREATE TABLE `t2` (`id` bigint(20) NOT NULL);\n\n"
      "-- Procedure: `db1`.`p1`\nDELIMITER // \nBEGIN SELECT 1; END\n//\nDELIMITER ;\n\n";
  // Kept apart from header because the master's dump ends with it and the aggregator's does not.
  const std::string pipelines = "-- Pipeline: `db1`.`pl1`\nCREATE PIPELINE pl1 AS LOAD DATA S3 'b/p' INTO TABLE t1;\n\n";

  SqlSim sim;
  std::string master, child;
  // How many logged calls Statements has already handed out.
  std::size_t seen = 0;
};

TEST_F(SchemaDump, VersionsChooseHowProceduresAreRead) {
  struct Case {
    const char* version;
    bool listing;  // the routine listing instead of SHOW PROCEDURES
  };
  // The versions lie on both sides of the switch. A pre-release sorts before its release, so
  // 7.0.0-rc1 still takes the old way and 7.0.0 is the first to use the listing.
  for (const Case& c : {Case{"6.7.10", false}, Case{"6.7.11", false}, Case{"7.0.0-rc1", false}, Case{"7.0.0", true}}) {
    SCOPED_TRACE(c.version);
    // The discarded Statements call that follows skips what earlier cases sent, so the counts
    // below belong to this run alone.
    SetVersion(c.version);
    (void)Statements();
    auto got = sim.Run("schema", "h1");
    ASSERT_FALSE(got.Err) << got.Err->What();
    EXPECT_FALSE(got.Output->Data);
    // A dump is named after the node's role, its port, the first ten characters of the string Node
    // returned, and the database.
    EXPECT_EQ(FilePaths(got), (std::vector<std::string>{"Master-3306-" + master.substr(0, 10) + "-db1.sql",
                                                         "Aggregator-3307-" + child.substr(0, 10) + "-db1.sql"}));
    EXPECT_EQ(BodyText(got.Output->Files[0]), header + pipelines);
    EXPECT_EQ(BodyText(got.Output->Files[1]), header);
    auto sent = Statements();
    // Two because both nodes are asked once. On 7.0.0 neither procedure statement is sent, yet the
    // dumped text above must come out the same.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "SHOW PROCEDURES FROM `db1`"), c.listing ? 0 : 2);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "SHOW CREATE PROCEDURE `db1`.`p1`"), c.listing ? 0 : 2);
    // One, not two: the child aggregator is not asked for pipelines.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "SHOW CREATE PIPELINE`db1`.`pl1`"), 1);
  }
}

// A definition that cannot be read costs one entry of the dump, while a version that cannot be
// parsed costs the whole run.
TEST_F(SchemaDump, AFailedDefinitionAndABadVersion) {
  SetVersion("7.0.0");
  ASSERT_TRUE(sim.world->AddSqlAnswer({.statement = "SHOW CREATE TABLE `db1`.`t1`", .error = "table is locked"}));
  auto got = sim.Run("schema", "h1");
  ASSERT_FALSE(got.Err);
  const std::string text = BodyText(got.Output->Files[0]);
  auto at = text.find("-- Table: `db1`.`t1`\n-- ERROR: ");
  ASSERT_NE(at, std::string::npos) << text;
  // Searching from the error's position ties the message to t1 and shows that t2 is still dumped
  // after it.
  EXPECT_NE(text.find("table is locked\n\n-- Table: `db1`.`t2`\nCREATE TABLE", at), std::string::npos) << text;

  SetVersion("not-a-version");
  auto bad = sim.Run("schema", "h1");
  ASSERT_TRUE(bad.Err);
  EXPECT_FALSE(bad.Output);
  // Without a database the version is never read.
  ASSERT_TRUE(sim.world->Update([](testing::sim::World& w) -> Status {
    w.cluster.databases.clear();
    return Ok();
  }));
  // The bad version set above is still in place, so a clean result here can come about only if
  // nothing parsed it.
  auto none = sim.Run("schema", "h1");
  ASSERT_FALSE(none.Err) << none.Err->What();
  EXPECT_TRUE(none.Output->Files.empty());
}

// One name is written in three ways. The file name turns the slash into %2F, comments turn the
// line feed into a backslash and an n, and statements double the backtick but keep the line feed,
// since there the name must match the real one.
TEST_F(SchemaDump, NamesInCommentsFileNamesAndStatements) {
  SetVersion("7.0.0");
  const std::string db = "d`b/x";
  ASSERT_TRUE(sim.world->Update([&](testing::sim::World& w) -> Status {
    w.cluster.databases.clear();
    testing::sim::Database d;
    d.name = db;
    // Written raw into a "-- Table" line, the part after the line feed would start a line of its
    // own and run as SQL when the dump is loaded.
    d.tables = {{"a\nDROP DATABASE x; -- `b"}};
    w.cluster.databases.push_back(d);
    return Ok();
  }));
  (void)Statements();
  auto got = sim.Run("schema", "h1");
  ASSERT_FALSE(got.Err) << got.Err->What();
  EXPECT_EQ(got.Output->Files[0].Path, "Master-3306-" + master.substr(0, 10) + "-d`b%2Fx.sql");
  const std::string text = BodyText(got.Output->Files[0]);
  EXPECT_TRUE(text.starts_with("-- Database: `d`b/x`\n\n")) << text;
  EXPECT_NE(text.find("-- Table: `d`b/x`.`a\\nDROP DATABASE x; -- `b`\nCREATE TABLE"), std::string::npos) << text;
  auto sent = Statements();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "SHOW CREATE TABLE `d``b/x`.`a\nDROP DATABASE x; -- ``b`"), sent.end());
  EXPECT_EQ(CommentName("a\r\nb"), "a\\r\\nb");
}

// Definitions written over several lines, with the cloud keys of a
// pipeline and the passwords a procedure gives its users: the dump keeps
// every statement and none of the secrets.
TEST_F(SchemaDump, SecretsOfDefinitionsOverSeveralLines) {
  // On this version the definition comes from SHOW CREATE PROCEDURE, as the version test above
  // shows.
  SetVersion("6.7.10");
  ASSERT_TRUE(sim.world->Update([](testing::sim::World& w) -> Status {
    auto& db = w.cluster.databases[0];
    // Line feeds separate keys from their values here, so masking that looked at one line at a
    // time would miss both secrets.
    db.pipelines["pl1"] =
        "CREATE PIPELINE pl1 AS LOAD DATA S3 'b/p'\nCONFIG '{\"region\":\"eu\",\n"
        "\"x-amz-server-side-encryption-customer-key\":\n\"K3Y-1\"}'\nCREDENTIALS\n'{\"aws_secret_access_key\":\n"
        "\"S3CR3T-2\"}'\nINTO TABLE t1";
    db.procedures["p1"] =
        "BEGIN\n  CREATE USER app IDENTIFIED WITH auth_plugin\n    BY 'pw-3';\n  SET PASSWORD FOR app = "
        "PASSWORD('pw-4');\n  ALTER USER app IDENTIFIED BY PASSWORD '*pw-5';\nEND";
    return Ok();
  }));
  auto got = sim.Run("schema", "h1");
  ASSERT_FALSE(got.Err) << got.Err->What();
  const std::string text = BodyText(got.Output->Files.at(0));
  for (const char* secret : {"K3Y-1", "S3CR3T-2", "pw-3", "pw-4", "pw-5"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  }
  // CONFIG loses just the value of the key, while the whole CREDENTIALS literal becomes one mask.
  // Line feeds outside the masked text stay, so the statements keep their shape.
  for (const char* kept :
       {"\"x-amz-server-side-encryption-customer-key\":\n\"*****\"}'\nCREDENTIALS\n'*****'\nINTO TABLE t1;\n",
        "IDENTIFIED WITH auth_plugin\n    BY '*****';\n  SET PASSWORD FOR app = PASSWORD('*****');\n"
        "  ALTER USER app IDENTIFIED BY PASSWORD '*****';\nEND\n"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  }
}

// A host with just a leaf is a success with an empty file list, not an error.
TEST_F(SchemaDump, NoAggregatorsNoFiles) {
  SqlSim other;
  other.AddHost("leafy");
  other.Node("leafy", "Leaf", 3306);
  auto got = other.Run("schema", "leafy");
  ASSERT_FALSE(got.Err);
  EXPECT_TRUE(got.Output->Files.empty());
}

// Threads with equal stacks share one block, and blocks follow the first thread that shows each
// stack: 11 and 13 together, then 12, then 14.
TEST(BacktraceTest, GroupsByStack) {
  SqlSim sim;
  sim.AddHost("h1");
  auto a = sim.Node("h1", "Master", 3306);
  auto b = sim.Node("h1", "Leaf", 3307);
  ASSERT_TRUE(sim.world->Update([&](testing::sim::World& w) -> Status {
    // Frames are split at semicolons and empty ones are kept. "main;io;" therefore gives three
    // frames, the last a bare tab, and an empty stack gives a single bare tab.
    testing::sim::FindNode(w, "h1", a)->rows["_BT"] = {
        {{"THREAD_ID", "11"}, {"STACK", "main;run;wait"}},
        {{"THREAD_ID", "12"}, {"STACK", "main;io;"}},
        {{"THREAD_ID", "13"}, {"STACK", "main;run;wait"}},
        {{"THREAD_ID", "14"}, {"STACK", ""}},
    };
    return Ok();
  }));
  auto got = sim.Run("dravinBacktraces", "h1");
  ASSERT_FALSE(got.Err) << got.Err->What();
  const std::string first = "Master-3306-" + a.substr(0, 10) + "_BT.txt";
  const std::string second = "Leaf-3307-" + b.substr(0, 10) + "_BT.txt";
  EXPECT_EQ(FilePaths(got), (std::vector<std::string>{first, second}));
  EXPECT_EQ(BodyText(got.Output->Files[0]),
            "Thread LWPs: 11, 13\n\tmain\n\trun\n\twait\n\n"
            "Thread LWPs: 12\n\tmain\n\tio\n\t\n\n"
            "Thread LWPs: 14\n\t\n\n");
  // A node without backtrace rows still gets its file, with nothing in it.
  EXPECT_EQ(BodyText(got.Output->Files[1]), "");
  EXPECT_EQ(DataOf(got), nlohmann::json({{first, a}, {second, b}}));

  ASSERT_TRUE(sim.world->Update([&](testing::sim::World& w) -> Status {
    testing::sim::StopProcess(*testing::sim::FindNode(w, "h1", b));
    return Ok();
  }));
  // One stopped node fails the whole step: the master is still up, but its backtraces are not
  // returned either.
  auto stopped = sim.Run("dravinBacktraces", "h1");
  ASSERT_TRUE(stopped.Err);
  EXPECT_NE(stopped.Err->What().find("not online"), std::string::npos);
  EXPECT_FALSE(stopped.Output);

  SqlSim empty;
  empty.AddHost("e");
  auto none = empty.Run("dravinBacktraces", "e");
  ASSERT_FALSE(none.Err);
  // Without nodes the data is an empty object rather than absent.
  EXPECT_EQ(none.Output->Data->dump(), "{}");
  EXPECT_TRUE(none.Output->Files.empty());
}

}  // namespace
}  // namespace rigkit::report::collectors
