// The named reads against the dravinctl simulator: each statement goes
// through a real client run of the simulator, answered from its world or
// from a scripted answer where a test needs rows the world would not give.
#include "rigkit/queries/reads.h"

#include <gtest/gtest.h>

#include "fakes/dravinctl/world.h"
#include "rigkit/queries/query_world.h"
#include "rigkit/queries/row_read.h"

namespace rigkit::queries {
namespace {

using dravin::role::Role;
using rigkit::testing::SimSqlAnswer;
namespace sim = rigkit::testing::sim;

using testing::Bg;

class ReadsTest : public testing::StandardClusterTest {
 protected:
  // Scripts one answer for an exact statement.
  void Answer(const std::string& sql, std::vector<std::string> columns,
              std::vector<std::map<std::string, std::string>> rows) {
    // No times is given, so the answer goes on serving repeated calls of the same statement.
    // Answers are taken in order, so a test that scripts a statement again must first remove the
    // earlier answer.
    ASSERT_TRUE(World().AddSqlAnswer({.statement = sql, .columns = std::move(columns), .rows = std::move(rows)}));
  }
};

TEST_F(ReadsTest, DistributedDatabases) {
  EditWorld([](sim::World& w) {
    // This database joins the synchronous "db" of the standard cluster, so the reads below see one
    // of each kind.
    w.cluster.databases.push_back({.name = "logs", .partitions = 2, .sync = false});
  });
  auto dbs = GetDistributedDatabasesFromInfoSchema(Bg(), Master());
  ASSERT_TRUE(dbs) << dbs.error().What();
  ASSERT_EQ(dbs->size(), 2u);
  // Fields are kept as the text the server sent, numbers included: the 4 partitions arrive as "4".
  EXPECT_EQ((*dbs)[0], (DistributedDatabase{"1", "db", "4", "0", "", "1", "0", "0"}));
  EXPECT_EQ((*dbs)[1].DatabaseName, "logs");
  EXPECT_EQ((*dbs)[1].IsSync, "0");
  auto names = GetDistributedDatabaseNamesFromInfoSchema(Bg(), Master());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"db", "logs"}));
  auto async = HasAsyncReplDatabases(Bg(), Master());
  ASSERT_TRUE(async);
  // One asynchronous database among several is enough.
  EXPECT_TRUE(*async);
}

// No rows is a valid answer for these reads: they succeed with an empty list or false and do not
// report an error.
TEST_F(ReadsTest, NoDatabasesGiveEmptyAnswers) {
  EditWorld([](sim::World& w) { w.cluster.databases.clear(); });
  auto dbs = GetDistributedDatabasesFromInfoSchema(Bg(), Master());
  ASSERT_TRUE(dbs);
  EXPECT_TRUE(dbs->empty());
  auto names = GetDistributedDatabaseNamesFromInfoSchema(Bg(), Master());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  auto async = HasAsyncReplDatabases(Bg(), Master());
  ASSERT_TRUE(async);
  EXPECT_FALSE(*async);
}

TEST_F(ReadsTest, OnlyAnIsSyncOfExactlyZeroIsAsynchronous) {
  const std::string sql = "SELECT * FROM information_schema.DISTRIBUTED_DATABASES";
  // The value is compared as text, not as a number or a boolean, so "00" and "false" do not count
  // as asynchronous.
  for (const auto& [isSync, async] : std::vector<std::pair<std::string, bool>>{
           {"0", true}, {"false", false}, {"", false}, {"00", false}, {"1", false}}) {
    SCOPED_TRACE("IS_SYNC=" + isSync);
    // The first row is always synchronous, so the result hangs on the second row and shows that
    // the search goes past the first.
    Answer(sql, {"DATABASE_NAME", "IS_SYNC"}, {{{"DATABASE_NAME", "a"}, {"IS_SYNC", "1"}},
                                               {{"DATABASE_NAME", "b"}, {"IS_SYNC", isSync}}});
    auto got = HasAsyncReplDatabases(Bg(), Master());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, async);
    // The answer scripted in this round would otherwise be taken again in the next one, which uses
    // the same statement.
    ASSERT_TRUE(World().Update([](sim::World& w) -> Status {
      w.sql.clear();
      return Ok();
    }));
  }
}

// Names that could end a literal or identifier early reach the server as
// one value and find the database they name.
TEST_F(ReadsTest, NamesAreQuotedIntoStatements) {
  // The name holds a single quote, a backslash, spaces and backticks, which covers the characters
  // that are special in a string literal and in a quoted identifier.
  const std::string odd = R"(it's \ a `db`)";
  EditWorld([&](sim::World& w) {
    sim::Database d{.name = odd, .partitions = 1};
    d.tables.push_back({.name = "t", .columnstore = true});
    w.cluster.databases.push_back(d);
  });
  auto exists = DoesDatabaseExist(Bg(), Master(), odd);
  ASSERT_TRUE(exists) << exists.error().What();
  EXPECT_TRUE(*exists);
  // This is the part of the name up to its first space, quote included. It must not match the
  // longer name.
  auto other = DoesDatabaseExist(Bg(), Master(), "it's");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  auto tables = ShowTables(Bg(), Master(), odd);
  ASSERT_TRUE(tables) << tables.error().What();
  EXPECT_EQ(*tables, (std::vector<Table>{{"t", true}}));
  auto statements = Statements();
  // Each of the three reads sends exactly one statement, so the indexes below follow the order of
  // the calls.
  ASSERT_EQ(statements.size(), 3u);
  // In a string literal both the quote and the backslash are doubled, while backticks stay as they
  // are.
  EXPECT_EQ(statements[0],
            R"(select * from information_schema.DISTRIBUTED_DATABASES where DATABASE_NAME='it''s \\ a `db`')");
  // In an identifier only backticks are doubled. The three at the end are the doubled backtick of
  // the name followed by the closing one.
  EXPECT_EQ(statements[2], "SHOW TABLES from `it's \\ a ``db``` EXTENDED");
}

TEST_F(ReadsTest, ClusterStatusAndDatabaseStates) {
  auto status = ShowClusterStatus(Bg(), Master());
  ASSERT_TRUE(status) << status.error().What();
  // 4 partitions with a replica each, and the reference database on 4 leaves.
  ASSERT_EQ(status->size(), 12u);
  const ClusterStatus& first = status->front();
  // The rows start with the master copy of db_0 on leaf1a, and its replica on h3 follows directly.
  // The rows of the reference database come last.
  EXPECT_EQ(first.Database, "db_0");
  EXPECT_EQ(first.Role, "master");
  EXPECT_EQ(first.State, "online");
  EXPECT_EQ(first.Host, "h2");
  EXPECT_EQ(first.Port, "3306");
  EXPECT_EQ((*status)[1].Role, "sync slave");
  EXPECT_EQ((*status)[1].Host, "h3");
  EXPECT_EQ(status->back().MetadataRole, "Reference");

  // This statement goes to a leaf, not the master, because the partition copies are listed by the
  // node that holds them.
  auto rows = ShowDatabasesExtended(Bg(), Connector("h2", c_.leaf1a));
  ASSERT_TRUE(rows) << rows.error().What();
  // A leaf lists the partition copies it holds after the database.
  ASSERT_GE(rows->size(), 2u);
  EXPECT_EQ(rows->front().at("Database"), "db");
  EXPECT_EQ(rows->front().at("State"), "online");
  EXPECT_EQ((*rows)[1].at("Database"), "db_0");
  EXPECT_EQ((*rows)[1].at("Role"), "master");
}

TEST_F(ReadsTest, Variables) {
  EditWorld([](sim::World& w) {
    // The second name differs from the start of the first only in having X where the first has an
    // underscore, so a pattern with an underscore there can match both.
    w.cluster.variables = {{"snapshot_trigger_size", "2147483648"}, {"snapshotXtrigger", "1"}};
  });
  auto v = GetVariableAsString(Bg(), Master(), "snapshot_trigger_size");
  ASSERT_TRUE(v) << v.error().What();
  // Here the pattern ends in "_size", which the second variable lacks, so a single row matches.
  EXPECT_EQ(*v, "2147483648");
  // The name is a LIKE pattern on the server, where an underscore matches
  // any character: both variables match, and the first row's value wins.
  auto pattern = GetVariable(Bg(), Master(), "snapshot_trigger%");
  ASSERT_TRUE(pattern);
  // This is the value of snapshotXtrigger although it is listed second above: X sorts before the
  // underscore in ASCII, so its row comes first.
  EXPECT_EQ(*pattern, "1");
  auto missing = GetVariableAsString(Bg(), Master(), "no_such_variable");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "Variable does not exist");
  auto missingToo = GetVariable(Bg(), Master(), "no_such_variable");
  ASSERT_FALSE(missingToo);
  // Callers can test for this error by identity and need not compare its text.
  EXPECT_TRUE(Is(missingToo.error(), ErrVariableDoesNotExist));
  EXPECT_EQ(Statements().front(), "SHOW VARIABLES LIKE 'snapshot_trigger_size'");
}

TEST_F(ReadsTest, NodeIDOfTheAnsweringNode) {
  auto id = GetNodeID(Bg(), Connector("h2", c_.leaf1a));
  ASSERT_TRUE(id) << id.error().What();
  // leaf1a was the third node added, after the two aggregators.
  EXPECT_EQ(*id, "3");

  const std::string sql = "SELECT NODE_ID FROM INFORMATION_SCHEMA.LMV_NODES";
  // The cases are no row, two rows, an empty id, an id that is not a number, and a row without the
  // column. They share one error, and with two rows the read fails and does not pick the first.
  for (const auto& rows : std::vector<std::vector<std::map<std::string, std::string>>>{
           {}, {{{"NODE_ID", "1"}}, {{"NODE_ID", "2"}}}, {{{"NODE_ID", ""}}}, {{{"NODE_ID", "abc"}}}, {{}}}) {
    SCOPED_TRACE(rows.size());
    // Each answer serves one call, so no round is answered with the rows of the one before.
    ASSERT_TRUE(World().AddSqlAnswer({.statement = sql, .columns = {"NODE_ID"}, .rows = rows, .times = 1}));
    auto bad = GetNodeID(Bg(), Master());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().What(), "Could not get node id");
  }
}

TEST_F(ReadsTest, NodesAndLeaves) {
  auto nodes = GetNodes(Bg(), Master());
  ASSERT_TRUE(nodes) << nodes.error().What();
  // Two aggregators and four leaves, in the order they were added.
  ASSERT_EQ(nodes->size(), 6u);
  EXPECT_EQ((*nodes)[0].Type, Role::Master);
  EXPECT_EQ((*nodes)[0].AvailabilityGroup, -1);  // NULL for aggregators
  EXPECT_EQ((*nodes)[1].Type, Role::Aggregator);
  EXPECT_EQ((*nodes)[2].Type, Role::Leaf);
  EXPECT_EQ((*nodes)[2].ID, "3");
  EXPECT_EQ((*nodes)[2].IPAddr, "h2");
  EXPECT_EQ((*nodes)[2].Port, 3306);
  EXPECT_EQ((*nodes)[2].State, "online");
  EXPECT_EQ((*nodes)[2].AvailabilityGroup, 1);
  EXPECT_EQ((*nodes)[2].MaxMemoryMB, 8192);
  auto leaves = GetLeaves(Bg(), Master());
  ASSERT_TRUE(leaves);
  ASSERT_EQ(leaves->size(), 4u);
  EXPECT_EQ(leaves->back().AvailabilityGroup, 2);

  // These rows mix readable and unreadable fields: a NULL port, an id that is not a number, a
  // fractional port and a missing TYPE. A bad field does not fail the read or drop its row.
  Answer("SELECT * FROM INFORMATION_SCHEMA.MV_NODES", {"ID", "TYPE", "PORT"},
         {{{"ID", "7"}, {"TYPE", "leaf"}, {"PORT", "NULL"}},
          {{"ID", "x"}, {"TYPE", "master"}, {"PORT", "3306"}},
          {{"ID", "9"}, {"PORT", "1.5"}}});
  auto odd = GetNodes(Bg(), Master());
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 3u);
  EXPECT_EQ((*odd)[0].Type, Role::Leaf);
  // Unreadable numbers become -1, whereas an unreadable id becomes an empty string, as in the next
  // row.
  EXPECT_EQ((*odd)[0].Port, -1);
  // "master" is not a type text this read recognises, so the row is kept with an unknown type.
  EXPECT_EQ((*odd)[1].Type, Role::Unknown);
  EXPECT_EQ((*odd)[1].ID, "");
  EXPECT_EQ((*odd)[2].Type, Role::Unknown);
  EXPECT_EQ((*odd)[2].Port, -1);
  // A column missing from the answer is treated like an unreadable value.
  EXPECT_EQ((*odd)[2].Uptime, -1);
  auto oddLeaves = GetLeaves(Bg(), Master());
  ASSERT_TRUE(oddLeaves);
  // The scripted answer is still in force. Rows of unknown type are left out, so only the node
  // with id 7 remains.
  EXPECT_EQ(oddLeaves->size(), 1u);
}

TEST_F(ReadsTest, Partitions) {
  auto parts = ShowPartitions(Bg(), Master(), "db");
  ASSERT_TRUE(parts) << parts.error().What();
  // Each of the 4 partitions has a master and a replica, listed together by ordinal. Entry 2 is
  // therefore the master copy of ordinal 1, on the second leaf of h2.
  ASSERT_EQ(parts->size(), 8u);
  EXPECT_EQ((*parts)[0], (DistributedPartition{0, "db", "h2", 3306, "3", MasterPartitions}));
  EXPECT_EQ((*parts)[1], (DistributedPartition{0, "db", "h3", 3306, "5", SlavePartitions}));
  EXPECT_EQ((*parts)[2].Host, "h2");
  EXPECT_EQ((*parts)[2].Port, 3307);

  const std::string sql =
      "SELECT DATABASE_NAME, ORDINAL, HOST, PORT, ROLE, NODE_ID FROM information_schema.distributed_partitions WHERE "
      "DATABASE_NAME='db'";
  // HOST and PORT are missing, and neither the ordinal nor the node id is a number. The read
  // tolerates all of that as long as the role is valid.
  Answer(sql, {"DATABASE_NAME", "ORDINAL", "ROLE", "NODE_ID"},
         {{{"DATABASE_NAME", "db"}, {"ORDINAL", "x"}, {"ROLE", "Slave"}, {"NODE_ID", "n1"}}});
  auto odd = ShowPartitions(Bg(), Master(), "db");
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_EQ((*odd)[0].Ordinal, -1);
  EXPECT_EQ((*odd)[0].NodeID, "");
  EXPECT_EQ((*odd)[0].Role, SlavePartitions);

  // The earlier answer is for the same statement and would be taken before the new one.
  ASSERT_TRUE(World().Update([](sim::World& w) -> Status {
    w.sql.clear();
    return Ok();
  }));
  // Roles are matched with their case, so "master" is refused where "Master" is accepted. The
  // valid row before it does not save the read: one bad role fails it as a whole.
  Answer(sql, {"ROLE"}, {{{"ROLE", "Slave"}}, {{"ROLE", "master"}}});
  auto bad = ShowPartitions(Bg(), Master(), "db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "Read invalid role for partition 'master'");
}

TEST_F(ReadsTest, TablesAndColumnstoreRows) {
  EditWorld([](sim::World& w) {
    // The assignment replaces the table list of "db", so the counts below depend on these two
    // tables alone.
    w.cluster.databases[0].tables = {{.name = "events", .columnstore = true, .rows = 400},
                                     {.name = "users", .columnstore = false, .rows = 10}};
  });
  auto tables = ShowTables(Bg(), Master(), "db");
  ASSERT_TRUE(tables) << tables.error().What();
  EXPECT_EQ(*tables, (std::vector<Table>{{"events", true}, {"users", false}}));
  auto unknown = ShowTables(Bg(), Master(), "nodb");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().What().find("Unknown database 'nodb'"), std::string::npos) << unknown.error().What();

  // Leaf 3 holds the masters of 2 of the 4 partitions.
  auto here = CountColumnstoreRows(Bg(), Master(), 3, "db");
  ASSERT_TRUE(here) << here.error().What();
  // The 400 rows of "events" spread over 4 partitions make 100 each, and two masters give 200. The
  // 10 rows of "users" do not count, since it is not a columnstore table.
  EXPECT_EQ(*here, 200);
  EXPECT_EQ(Statements().back(),
            "SELECT sum(rows_count) as c FROM information_schema.COLUMNAR_SEGMENTS where (node_id=3 and "
            "database_name='db') group by column_name");
  auto none = CountColumnstoreRows(Bg(), Master(), 5, "db");  // replicas only
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  // Node 4 has not been asked about yet, so the script cannot affect the counts for nodes 3 and 5
  // above.
  const std::string sql = "SELECT sum(rows_count) as c FROM information_schema.COLUMNAR_SEGMENTS where (node_id=4 "
                          "and database_name='db') group by column_name";
  Answer(sql, {"c"}, {{{"c", "NULL"}}});
  auto null = CountColumnstoreRows(Bg(), Master(), 4, "db");
  ASSERT_TRUE(null);
  // A NULL sum counts as zero rows, the same as an answer without rows.
  EXPECT_EQ(*null, 0);
  ASSERT_TRUE(World().AddSqlAnswer({.statement = sql, .columns = {"c"}, .rows = {{{"c", "12.5"}}}, .times = 1}));
  // Scripted answers are taken in order; drop the NULL one first.
  ASSERT_TRUE(World().Update([](sim::World& w) -> Status {
    // The answer with NULL was scripted first and is still in force, so it is the one at the
    // front.
    w.sql.erase(w.sql.begin());
    return Ok();
  }));
  auto bad = CountColumnstoreRows(Bg(), Master(), 4, "db");
  ASSERT_FALSE(bad);
  // Unlike the node fields, a count that is not a whole number is an error and not -1, and the
  // message quotes the offending text.
  EXPECT_NE(bad.error().What().find("12.5"), std::string::npos) << bad.error().What();
}

TEST_F(ReadsTest, RebalanceAndRepairExplanations) {
  EditWorld([](sim::World& w) {
    w.cluster.databases[0].rebalanceMoves = 2;
    w.cluster.databases[0].tables = {{.name = "ok"}, {.name = "broken", .columnstore = true, .needsRepair = true}};
  });
  auto moves = ExplainRebalance(Bg(), Master(), "db");
  ASSERT_TRUE(moves) << moves.error().What();
  // There is one row for each of the 2 moves set above.
  EXPECT_EQ(moves->size(), 2u);
  EXPECT_EQ(Statements().back(), "EXPLAIN REBALANCE PARTITIONS on `db`");

  // Success means that the server listed no repair for the table. Any returned row turns into the
  // error checked below.
  EXPECT_TRUE(ExplainRepairTable(Bg(), Master(), "db", "ok"));
  auto repair = ExplainRepairTable(Bg(), Master(), "db", "broken");
  ASSERT_FALSE(repair);
  EXPECT_EQ(repair.error().What(),
            "Pending repair options for table `db`.`broken`:\n[map[Command:REPAIR SEGMENTS Reason:missing segment "
            "metadata]]");
  EXPECT_EQ(Statements().back(), "EXPLAIN _REPAIR_TABLE `db`.`broken`");

  // The columns are scripted as b, a but printed as a, b: each row is written in key order, so the
  // message does not depend on the column order. Rows keep the order of the answer.
  Answer("EXPLAIN _REPAIR_TABLE `db`.`ok`", {"b", "a"},
         {{{"b", "2"}, {"a", "1"}}, {{"b", "4"}, {"a", "3"}}});
  auto two = ExplainRepairTable(Bg(), Master(), "db", "ok");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().What(), "Pending repair options for table `db`.`ok`:\n[map[a:1 b:2] map[a:3 b:4]]");
}

TEST_F(ReadsTest, ClusterNameAndID) {
  auto name = GetClusterName(Bg(), Master());
  ASSERT_TRUE(name) << name.error().What();
  EXPECT_EQ(*name, "dravin-sim");
  auto id = GetClusterID(Bg(), Master());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "1234567890");

  // An answer without rows is an error here, unlike in the list reads, because a cluster name must
  // be exactly one value.
  Answer("select @@cluster_name as cluster_name", {"cluster_name"}, {});
  auto none = GetClusterName(Bg(), Master());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "unable to get the cluster name: expected 1 row in the query result, got 0");
  // The single row passes the row check and fails the next one, which wants exactly one value in
  // it.
  Answer("show cluster id", {"a", "b"}, {{{"a", "1"}, {"b", "2"}}});
  auto wide = GetClusterID(Bg(), Master());
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().What(),
            "unable to get the cluster id: expected 1 value in the only row of the query result, got 2");
}

TEST_F(ReadsTest, ErrorsOfTheConnectorComeBackUnchanged) {
  // Catalogue reads are for aggregators; a leaf's server refuses them.
  auto refused = GetDistributedDatabasesFromInfoSchema(Bg(), Connector("h2", c_.leaf1a));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().What().find("ERROR 1706 (HY000): This command can only be run on an aggregator node"),
            std::string::npos)
      << refused.error().What();
  // The same statement is sent without the named read, so equal texts show that the read adds
  // nothing of its own to the error.
  auto direct = Connector("h2", c_.leaf1a).Query(Bg(), "SELECT * FROM information_schema.DISTRIBUTED_DATABASES");
  ASSERT_FALSE(direct);
  EXPECT_EQ(refused.error().What(), direct.error().What());
}

TEST(IsUserDatabase, SystemNames) {
  // "sharding" and "cluster" are system names alone or followed by an underscore and at least one
  // more character, so "cluster_" is a user database. The match is case-sensitive and starts at
  // the beginning of the name, which leaves "Cluster" and "my_cluster_x" to the user.
  for (const auto& [name, user] : std::vector<std::pair<std::string, bool>>{
           {"information_schema", false}, {"dravin", false},      {"sharding", false},   {"cluster", false},
           {"sharding_1", false},         {"cluster_x", false},    {"sharding_", true},   {"cluster_", true},
           {"Cluster", true},             {"Information_Schema", true}, {"db", true},    {"my_cluster_x", true}}) {
    EXPECT_EQ(IsUserDatabase(name), user) << name;
  }
}

TEST(ReadInt, NumbersAndTheRest) {
  struct Case {
    std::string text;
    int64_t number;
    std::string kept;
  };
  // The whole text has to be one decimal integer with at most one sign, so spaces, fractions and
  // hex are refused. 9223372036854775807 is the largest int64_t, and the value one above it is
  // refused and not wrapped or clamped.
  for (const Case& c : std::vector<Case>{{"42", 42, "42"},
                                         {"-7", -7, "-7"},
                                         {"+5", 5, "+5"},
                                         {"9223372036854775807", 9223372036854775807, "9223372036854775807"},
                                         {"9223372036854775808", -1, ""},
                                         {"", -1, ""},
                                         {"NULL", -1, ""},
                                         {"1.5", -1, ""},
                                         {" 1", -1, ""},
                                         {"1 ", -1, ""},
                                         {"0x10", -1, ""},
                                         {"+-1", -1, ""}}) {
    // A result of -1 can also come from the text "-1", so it does not prove that the text was
    // unreadable.
    EXPECT_EQ(ReadIntOrNegativeOne(c.text), c.number) << c.text;
    // Readable text is returned unchanged and not rebuilt from the number, so "+5" keeps its sign.
    EXPECT_EQ(ReadIntOrEmptyString(c.text), c.kept) << c.text;
  }
}

}  // namespace
}  // namespace rigkit::queries
