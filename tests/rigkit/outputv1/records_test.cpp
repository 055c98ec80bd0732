/*
 * Pins the exact text that command results print in their human, JSON and quiet forms. Each test
 * fills plain record structs and passes them through one helper that turns either the output or
 * the error into a string, so refused formats are compared the same way as rendered ones. Many
 * expectations hold a whole table or document, which fixes column order, widths, key names and the
 * final newline. Rendering a list can reorder the records inside it, so the order of render calls
 * and of index accesses within a test matters.
 */
#include <gtest/gtest.h>

#include "rigkit/outputv1/backup_list.h"
#include "rigkit/outputv1/node_records.h"
#include "rigkit/outputv1/records.h"

namespace rigkit::outputv1 {
namespace {

using dravin::property::Property;
using dravin::role::Role;
using io::output::Format;

// Folds an error into the returned text behind an "ERR " prefix, so a test can compare success and
// failure with a single EXPECT_EQ.
std::string render(const io::output::Formatter& f, Format format) {
  auto out = f.Format(format);
  if (!out) return "ERR " + out.error().What();
  return *out;
}

// Contains the prefix that render adds, so it matches render's result and not the bare error
// message.
constexpr const char* kUnsupported = "ERR Unsupported Format";

// Fills the fields the tests do not vary with constants and leaves AvailabilityGroup without a
// value. Tests that need a group set it afterwards.
Node node(std::string id, Role role, std::string host, int64_t port) {
  Node n;
  n.DravinID = std::move(id);
  n.Role = role;
  n.Host = std::move(host);
  n.Port = port;
  n.ProcessState = dravin::process_state::ProcessState::Running;
  n.IsConnectable = true;
  n.Version = "8.1.2";
  n.RecoveryState = dravin::recovery_state::RecoveryState::Online;
  n.BindAddress = "0.0.0.0";
  n.NodeID = "7";
  return n;
}

TEST(SuiteListNodes, SortsByRoleHostPortThenRendersEveryForm) {
  // Roles order as Master, Leaf, Unknown; then host, then port decide. L2 has the lowest leaf
  // port, 3306, yet comes after L0 and L1 because host "b" is compared before any port.
  ListNodes l;
  l.Nodes = {node("U1", Role::Unknown, "a", 1), node("L2", Role::Leaf, "b", 3306),
             node("L1", Role::Leaf, "a", 3308), node("L0", Role::Leaf, "a", 3307),
             node("M1", Role::Master, "z", 3306)};
  // Index 1 is L2 only until the first render; once sorted, that slot holds L0, so the group must
  // be assigned here.
  l.Nodes[1].AvailabilityGroup = 2;
  EXPECT_EQ(render(l, Format::Quiet), "M1\nL0\nL1\nL2\nU1\n");
  EXPECT_EQ(l.Nodes[0].DravinID, "M1");  // sorted in place
  // A node without an availability group gets a blank cell, and only L2 shows its 2. The table has
  // no column for NodeID, which appears in JSON alone.
  EXPECT_EQ(render(l, Format::Human),
            "+-----------+---------+------+------+---------------+--------------+---------+----------------+-----"
            "---------------+--------------+\n"
            "| Dravin ID |  Role   | Host | Port | Process State | Connectable? | Version | Recovery State | Avai"
            "lability Group | Bind Address |\n"
            "+-----------+---------+------+------+---------------+--------------+---------+----------------+-----"
            "---------------+--------------+\n"
            "| M1        | Master  | z    | 3306 | Running       | True         | 8.1.2   | Online         |     "
            "               | 0.0.0.0      |\n"
            "| L0        | Leaf    | a    | 3307 | Running       | True         | 8.1.2   | Online         |     "
            "               | 0.0.0.0      |\n"
            "| L1        | Leaf    | a    | 3308 | Running       | True         | 8.1.2   | Online         |     "
            "               | 0.0.0.0      |\n"
            "| L2        | Leaf    | b    | 3306 | Running       | True         | 8.1.2   | Online         | 2   "
            "               | 0.0.0.0      |\n"
            "| U1        | Unknown | a    | 1    | Running       | True         | 8.1.2   | Online         |     "
            "               | 0.0.0.0      |\n"
            "+-----------+---------+------+------+---------------+--------------+---------+----------------+-----"
            "---------------+--------------+\n");

  // One node with a group and one without show that JSON leaves the availabilityGroup key out when
  // there is no value; it does not write null.
  ListNodes one;
  one.Nodes = {node("L2", Role::Leaf, "b", 3306)};
  one.Nodes[0].AvailabilityGroup = 2;
  one.Nodes.push_back(node("L3", Role::Leaf, "b", 3307));
  EXPECT_EQ(render(one, Format::JSON),
            "{\n  \"nodes\": [\n"
            "    {\n      \"dravinId\": \"L2\",\n      \"role\": \"Leaf\",\n      \"host\": \"b\",\n"
            "      \"port\": 3306,\n      \"processState\": \"Running\",\n      \"isConnectable\": true,\n"
            "      \"version\": \"8.1.2\",\n      \"recoveryState\": \"Online\",\n      \"availabilityGroup\": 2,\n"
            "      \"bindAddress\": \"0.0.0.0\",\n      \"nodeID\": \"7\"\n    },\n"
            "    {\n      \"dravinId\": \"L3\",\n      \"role\": \"Leaf\",\n      \"host\": \"b\",\n"
            "      \"port\": 3307,\n      \"processState\": \"Running\",\n      \"isConnectable\": true,\n"
            "      \"version\": \"8.1.2\",\n      \"recoveryState\": \"Online\",\n"
            "      \"bindAddress\": \"0.0.0.0\",\n      \"nodeID\": \"7\"\n    }\n  ]\n}\n");

  // With nothing to list, the human form is a sentence, the quiet form prints not even a newline,
  // and JSON keeps the "nodes" key with an empty array so that readers can rely on it.
  ListNodes empty;
  EXPECT_EQ(render(empty, Format::Human), "No nodes found\n");
  EXPECT_EQ(render(empty, Format::Quiet), "");
  EXPECT_EQ(render(empty, Format::JSON), "{\n  \"nodes\": []\n}\n");
}

TEST(SuiteListNodes, LongIDsAreCutInTheTableOnly) {
  // Both IDs are 40 characters long and differ in their first ten, which is the part the table
  // keeps.
  const std::string a = "AAAAAAAAAA" + std::string(30, '1'), b = "BBBBBBBBBB" + std::string(30, '1');
  ListNodes l;
  l.Nodes = {node(b, Role::Leaf, "h", 2), node(a, Role::Master, "h", 1)};
  const std::string table = render(l, Format::Human);
  EXPECT_NE(table.find("| AAAAAAAAAA | Master"), std::string::npos) << table;
  // Finding the eleventh character next to the first ten would mean that the ID was not cut.
  EXPECT_EQ(table.find("AAAAAAAAAA1"), std::string::npos) << table;
  // Quiet and JSON output carry the full ID, so it can be passed on to other commands. The master
  // comes first although it was added second.
  EXPECT_EQ(render(l, Format::Quiet), a + "\n" + b + "\n");
  EXPECT_NE(render(l, Format::JSON).find("\"dravinId\": \"" + a + "\""), std::string::npos);
}

TEST(SuiteNodeRecords, CreatedAndRegisteredNode) {
  CreateNode c;
  c.DravinID = "ABCDEF0123456789";
  c.Host = "db-1";
  RegisterNode r;
  r.DravinID = c.DravinID;
  r.Host = c.Host;
  // The two record types must print identically. The casts give both pointers the same type,
  // without which the braced list could not be deduced.
  for (const io::output::Formatter* f : {static_cast<const io::output::Formatter*>(&c),
                                          static_cast<const io::output::Formatter*>(&r)}) {
    // Unlike the node list, this table shows the 16-character ID uncut. Headers are centred and
    // cells are left-aligned: "Dravin ID" leaves 7 of 16 columns over, split 3 before and 4 after.
    EXPECT_EQ(render(*f, Format::Human),
              "+------------------+------+\n"
              "|    Dravin ID     | Host |\n"
              "+------------------+------+\n"
              "| ABCDEF0123456789 | db-1 |\n"
              "+------------------+------+\n");
    EXPECT_EQ(render(*f, Format::JSON), "{\n  \"dravinId\": \"ABCDEF0123456789\",\n  \"host\": \"db-1\"\n}\n");
    EXPECT_EQ(render(*f, Format::Quiet), kUnsupported);
  }
}

TEST(SuiteDescribeNode, HostPropertyOnePropertyAndTable) {
  // Naming a single property reduces the human form to the bare value and JSON to an object with
  // that one key. The host is read from the outer record, not from the nested Node.
  DescribeNode hostOnly;
  hostOnly.Node.Only.Name = Property::Host;
  hostOnly.Host = "db-1";
  EXPECT_EQ(render(hostOnly, Format::Human), "db-1\n");
  EXPECT_EQ(render(hostOnly, Format::JSON), "{\n  \"host\": \"db-1\"\n}\n");

  DescribeNode d;
  d.Node.DravinID = "ABC";
  d.Node.Role = Role::Leaf;
  d.Node.Port = 3307;
  d.Node.Pid = 42;
  // A boolean that holds false still counts as set and is printed, in contrast to fields without a
  // value, which JSON drops.
  d.Node.IsConnectable = false;
  // An empty map is present but has no entries: JSON leaves it out, while the table treats it as
  // available and prints the hint about --property.
  d.Node.Variables = dravinctl::outputv1::StringMap{};
  d.Host = "db-1";
  EXPECT_EQ(render(d, Format::JSON),
            "{\n  \"dravinId\": \"ABC\",\n  \"role\": \"Leaf\",\n  \"port\": 3307,\n  \"pid\": 42,\n"
            "  \"isConnectable\": false,\n  \"host\": \"db-1\"\n}\n");
  EXPECT_EQ(render(d, Format::Quiet), kUnsupported);

  // The table lists every row whether set or not, in an order of its own: host is second here but
  // last in JSON. Missing optional values show as "--", unset text stays blank, and the process
  // state falls back to "Unspecified".
  const std::string table = render(d, Format::Human);
  struct Row {
    const char* label;
    const char* value;
  } rows[] = {{"dravinId", "ABC"},
              {"host", "db-1"},
              {"role", "Leaf"},
              {"port", "3307"},
              {"bindAddress", ""},
              {"processState", "Unspecified"},
              {"version", ""},
              {"dravinConfig", ""},
              {"datadir", ""},
              {"plancachedir", ""},
              {"tracelogsdir", ""},
              {"auditlogsdir", ""},
              {"dravind", ""},
              {"nodeID", "--"},
              {"pid", "42"},
              {"dpid", "--"},
              {"autoRestartEnabled", "--"},
              {"isConnectable", "false"},
              {"recoveryState", "--"},
              {"availabilityGroup", "--"},
              {"config", "Omitted from table view. Use 'dravin-admin describe-node ... --property config'"},
              {"variables", "Omitted from table view. Use 'dravin-admin describe-node ... --property variables'"}};
  // Each search starts where the previous row was found, so a row that is present but out of order
  // fails as well.
  size_t at = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Labels are padded to 18 columns, the length of "autoRestartEnabled". The value is matched as
    // the beginning of the cell, without its padding.
    size_t line = table.find(fmt::format("| {:<18} | {}", r.label, r.value), at);
    ASSERT_NE(line, std::string::npos) << table;
    at = line;
  }

  // With no map at all the row changes from the --property hint to "--", so the hint appears only
  // when there is something to ask for.
  d.Node.Variables.reset();
  EXPECT_NE(render(d, Format::Human).find(fmt::format("| {:<18} | -- ", "variables")), std::string::npos);
  // The record is still fully filled; choosing a property is enough to switch it from the table to
  // a single bare value.
  d.Node.Only.Name = Property::Port;
  EXPECT_EQ(render(d, Format::Human), "3307\n");
  // FormatQuiet is called directly here. With one property selected it returns the same line as
  // the human form, while the full record refused the quiet format above.
  EXPECT_EQ(d.FormatQuiet(), "3307\n");
}

TEST(SuiteMembers, AggregatorsAndLeaves) {
  // The two member lists share their behaviour but have their own sentence and JSON key, so both
  // are checked when empty.
  ShowAggregators none;
  EXPECT_EQ(render(none, Format::Human), "No aggregators found\n");
  EXPECT_EQ(render(none, Format::JSON), "{\n  \"aggregators\": []\n}\n");
  ShowLeaves noLeaves;
  EXPECT_EQ(render(noLeaves, Format::Human), "No leaves found\n");
  EXPECT_EQ(render(noLeaves, Format::JSON), "{\n  \"leaves\": []\n}\n");

  ShowAggregators aggs;
  // Values are positional: host, port, state, opened connections, latency, master aggregator, node
  // ID. The last two are both "1", and only JSON shows the node ID.
  aggs.Aggregators = {{"10.0.0.1", "3306", "online", "3", std::nullopt, "1", "1"}};
  EXPECT_EQ(render(aggs, Format::Human),
            "+----------+------+--------+--------------------+--------------------------------+-------------------+\n"
            "|   Host   | Port | State  | Opened Connections | Average Roundtrip Latency (ms) | Master Aggregator |\n"
            "+----------+------+--------+--------------------+--------------------------------+-------------------+\n"
            "| 10.0.0.1 | 3306 | online | 3                  | null                           | 1                 |\n"
            "+----------+------+--------+--------------------+--------------------------------+-------------------+\n");
  // Every value is kept as text, so the port is quoted here while the node list prints it as a
  // number. An absent latency is written as null and its key stays, again unlike the node list.
  EXPECT_EQ(render(aggs, Format::JSON),
            "{\n  \"aggregators\": [\n    {\n      \"host\": \"10.0.0.1\",\n      \"port\": \"3306\",\n"
            "      \"state\": \"online\",\n      \"openedConnections\": \"3\",\n"
            "      \"averageRoundtripLatency\": null,\n      \"masterAggregator\": \"1\",\n      \"nodeID\": \"1\"\n"
            "    }\n  ]\n}\n");
  EXPECT_EQ(render(aggs, Format::Quiet), kUnsupported);

  ShowLeaves leaves;
  // Also positional: host, port, availability group, pair host, pair port, state, opened
  // connections, latency. The ninth value, "4", has no column in the table.
  leaves.Leaves = {{"10.0.0.2", "3307", "1", std::nullopt, std::nullopt, "online", "0", "0.2", "4"}};
  EXPECT_EQ(render(leaves, Format::Human),
            "+----------+------+--------------------+-----------+-----------+--------+--------------------+--------"
            "------------------------+\n"
            "|   Host   | Port | Availability Group | Pair Host | Pair Port | State  | Opened Connections | Average"
            " Roundtrip Latency (ms) |\n"
            "+----------+------+--------------------+-----------+-----------+--------+--------------------+--------"
            "------------------------+\n"
            "| 10.0.0.2 | 3307 | 1                  | null      | null      | online | 0                  | 0.2    "
            "                        |\n"
            "+----------+------+--------------------+-----------+-----------+--------+--------------------+--------"
            "------------------------+\n");
  EXPECT_NE(render(leaves, Format::JSON).find("\"pairHost\": null,\n"), std::string::npos);
  EXPECT_EQ(render(leaves, Format::Quiet), kUnsupported);
}

backup::Backup bk(std::string cluster, std::string db, std::string id, std::string path) {
  backup::Backup b;
  // The name is built before the next line moves from cluster; swapping the two would leave only
  // the "c-" prefix to count on.
  b.ClusterName = "c-" + cluster;
  b.ClusterID = std::move(cluster);
  b.DatabaseName = std::move(db);
  b.BackupID = std::move(id);
  b.BackupPath = std::move(path);
  b.Status = "Success";
  b.SizeInMB = 12;
  b.NumPartitions = 8;
  b.StartTimestamp = *backup::BackupCompleteTime::Parse("2020-03-04 17:05:09");
  b.EndTimestamp = *backup::BackupCompleteTime::Parse("2020-03-04 17:06:00");
  return b;
}

TEST(SuiteBackupList, SortedByClusterDatabaseAndIDQuietByName) {
  BackupList l;
  // IDs and path names sort in opposite directions, ID 2 being "a-second" and ID 1 "z-first", so
  // the test can tell which key each form uses.
  l.Backups = {bk("c1", "sales", "2", "s3://b/a-second/"), bk("c1", "sales", "1", "s3://b/z-first/"),
               bk("c0", "hr", "9", "noslash")};
  EXPECT_EQ(render(l, Format::Quiet), "\na-second\nz-first\n");
  EXPECT_EQ(l.Backups[0].BackupID, "2");  // the quiet form leaves the order alone
  // Here cluster, database and then ID decide, so c0 leads and ID 1 stands before ID 2, the
  // reverse of the quiet order.
  EXPECT_EQ(render(l, Format::Human),
            "+-------------+--------------+---------------------+---------------------+------------------+---------+"
            "------------+\n"
            "| ClusterName | DatabaseName |   StartTimestamp    |    EndTimestamp     |    BackupPath    | Status  |"
            " Size in MB |\n"
            "+-------------+--------------+---------------------+---------------------+------------------+---------+"
            "------------+\n"
            "| c-c0        | hr           | 2020-03-04 17:05:09 | 2020-03-04 17:06:00 | noslash          | Success |"
            " 12         |\n"
            "| c-c1        | sales        | 2020-03-04 17:05:09 | 2020-03-04 17:06:00 | s3://b/z-first/  | Success |"
            " 12         |\n"
            "| c-c1        | sales        | 2020-03-04 17:05:09 | 2020-03-04 17:06:00 | s3://b/a-second/ | Success |"
            " 12         |\n"
            "+-------------+--------------+---------------------+---------------------+------------------+---------+"
            "------------+\n");

  BackupList one;
  one.Backups = {bk("c1", "sales", "1", "s3://b/z-first/")};
  // Counts and sizes are written as strings, "8" and "12", and a checksum that was never set is
  // still present as an empty string.
  EXPECT_EQ(render(one, Format::JSON),
            "{\n  \"backups\": [\n    {\n      \"Backup_Id\": \"1\",\n      \"Cluster_Name\": \"c-c1\",\n"
            "      \"Cluster_Id\": \"c1\",\n      \"Database_Name\": \"sales\",\n"
            "      \"Start_Timestamp\": \"2020-03-04 17:05:09\",\n      \"End_Timestamp\": \"2020-03-04 17:06:00\",\n"
            "      \"Num_Partitions\": \"8\",\n      \"Backup_Path\": \"s3://b/z-first/\",\n      \"Checksum\": \"\",\n"
            "      \"Status\": \"Success\",\n      \"Size\": \"12\"\n    }\n  ]\n}\n");

  BackupList none;
  EXPECT_EQ(render(none, Format::Human), "No backups found\n");
  EXPECT_EQ(render(none, Format::Quiet), "");
  EXPECT_EQ(render(none, Format::JSON), "{\n  \"backups\": []\n}\n");
}

TEST(SuiteRecords, SuccessTextAndVersion) {
  // Success has a JSON form, an empty object, so a caller that parses output still gets a valid
  // document. Plain text has none and is refused.
  EXPECT_EQ(render(Success(), Format::JSON), "{}\n");
  EXPECT_EQ(render(Success(), Format::Human), "Operation completed successfully\n");
  EXPECT_EQ(render(Text("There are no nodes to delete"), Format::JSON), kUnsupported);
  EXPECT_EQ(render(Text("There are no nodes to delete"), Format::Human), "There are no nodes to delete\n");
  Version v;
  v.VersionText = "1.4.4";
  EXPECT_EQ(render(v, Format::JSON), "{\n  \"version\": \"1.4.4\"\n}\n");
}

}  // namespace
}  // namespace rigkit::outputv1
