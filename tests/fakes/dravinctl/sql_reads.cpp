// Catalogue tables and SHOW statements, answered from the world.
#include <re2/re2.h>

#include "sql.h"

namespace rigkit::testing::sim {

// One pass from left to right, so each character is read once: it''s gives it's, and two
// backslashes followed by n give one backslash and a plain n, not a newline.
std::string UnquoteQuoted(const std::string& body, char quote) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    const char ch = body[i];
    if (ch == quote && i + 1 < body.size() && body[i + 1] == quote) {
      out += quote;
      ++i;
      continue;
    }
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (ch != '\\' || i + 1 >= body.size()) {
      out += ch;
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case '0': out += '\0'; break;
      case 'b': out += '\b'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'Z': out += '\x1a'; break;
      // The backslash stays in front of % and _ so that Like can still tell an escaped wildcard
      // from a real one.
      case '%': out += "\\%"; break;
      case '_': out += "\\_"; break;
      default: out += e; break;
    }
  }
  return out;
}

std::string UnquoteLiteral(const std::string& body) { return UnquoteQuoted(body, '\''); }

// Backslashes have no special meaning in an identifier. A backquote is skipped and the character
// after it taken, so a``b gives a`b; kIdentRe lets backquotes through only in pairs.
std::string UnquoteIdent(const std::string& body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '`' && i + 1 < body.size()) ++i;
    out += body[i];
  }
  return out;
}

// Null when the node belongs to no cluster. The lookup uses the host this run plays together with
// the node's Dravin ID.
const Member* MemberOf(const SqlContext& c) { return FindMember(c.w, c.call.host, c.node.dravinId); }

// A node that is no member gets the same refusal as a leaf. With `master` false, both the master
// and the other aggregators pass.
Status NeedAggregator(const SqlContext& c, bool master) {
  const Member* m = MemberOf(c);
  if (m == nullptr || (m->role != "Master" && m->role != "Aggregator")) {
    return Fail(Error("ERROR 1706 (HY000): This command can only be run on an aggregator node"));
  }
  if (master && m->role != "Master") {
    return Fail(Error("ERROR 1707 (HY000): This command can only be run on the master aggregator"));
  }
  return Ok();
}

// Names are compared exactly, case included. The pointer leads into the world's database list and
// is good only until that list grows or shrinks.
Result<Database*> DatabaseNamed(World& w, const std::string& name) {
  for (Database& d : w.cluster.databases) {
    if (d.name == name) return &d;
  }
  return Fail(Errorf("Error 1049: Unknown database '{}'", name));
}

// A leaf knows its partitions as databases of their own, "<database>_<ordinal>";
// an aggregator knows the distributed databases.
Result<Database*> DatabaseHere(SqlContext& c, const std::string& name) {
  // A node outside the cluster is treated like an aggregator here, so callers that must refuse it
  // check the role themselves.
  const Member* m = MemberOf(c);
  if (m == nullptr || m->role != "Leaf") return DatabaseNamed(c.w, name);
  for (const Placed& p : Placement(c.w)) {
    // A leaf that holds partition 3 of shop, as master or as replica, knows shop_3; any other leaf
    // does not. The result is the distributed database itself, so all its partitions share one
    // table list.
    if (p.db->name + "_" + std::to_string(p.ordinal) == name && (p.master == m || p.replica == m)) {
      return const_cast<Database*>(p.db);
    }
  }
  return Fail(Errorf("Error 1049: Unknown database '{}'", name));
}

// By default the group 1 leaf holds the masters. The roles are swapped if the group 2 leaf is
// marked "masters" or the group 1 leaf "replicas"; either mark is enough. The last comparison then
// gives true for exactly one leaf of a pair: unswapped it is the first, swapped the second.
bool HoldsMasters(const World& w, const Member& leaf) {
  const Member* pair = PairOf(w, leaf);
  if (pair == nullptr) return true;
  const Member& first = leaf.availabilityGroup == 1 ? leaf : *pair;
  const Member& second = leaf.availabilityGroup == 1 ? *pair : leaf;
  bool swapped = second.partitions == "masters" || first.partitions == "replicas";
  return (&leaf == &second) == swapped;
}

// Nothing is stored: the layout is worked out anew from the member list and the partitions marks,
// so a promotion shows on the next call. The results point into the world and must not outlive a
// change to its member or database lists.
std::vector<Placed> Placement(const World& w) {
  // One unit per pair of leaves (or per leaf without a pair); partitions
  // are dealt out over the units in turn.
  std::vector<std::pair<const Member*, const Member*>> units;
  for (const Member& m : w.cluster.members) {
    if (m.role != "Leaf") continue;
    const Member* pair = PairOf(w, m);
    if (pair == nullptr) {
      // A group 2 leaf that has a pair adds no unit, because its group 1 partner already stands
      // for both. Adding it again would deal partitions to the same two leaves twice.
      units.emplace_back(&m, nullptr);
    } else if (m.availabilityGroup == 1) {
      bool mine = HoldsMasters(w, m);
      units.emplace_back(mine ? &m : pair, mine ? pair : &m);
    }
  }
  std::vector<Placed> out;
  // Without leaves there is nothing to place on, and the modulo below would divide by zero.
  if (units.empty()) return out;
  for (const Database& d : w.cluster.databases) {
    for (int64_t i = 0; i < d.partitions; ++i) {
      // Five partitions over two units put 0, 2 and 4 on the first and 1 and 3 on the second.
      const auto& [master, replica] = units[static_cast<size_t>(i) % units.size()];
      out.push_back({&d, i, master, replica});
    }
  }
  return out;
}

namespace {

// SQL LIKE with % and _, case-insensitive as the server's default collation.
bool Like(const std::string& text, const std::string& pat) {
  std::string t = Lower(text);
  std::string p = Lower(pat);
  // Tells whether the text from i on matches the whole pattern from j on. It is a std::function
  // because the lambda has to call itself.
  std::function<bool(size_t, size_t)> match = [&](size_t i, size_t j) -> bool {
    if (j == p.size()) return i == t.size();
    // A percent sign first tries to match nothing, then takes one character and stays in place. So
    // redundancy% matches redundancy_level, and also redundancy alone.
    if (p[j] == '%') return match(i, j + 1) || (i < t.size() && match(i + 1, j));
    // This test must come before the general one: an escaped _ has to match only an underscore,
    // not any character.
    if (p[j] == '\\' && j + 1 < p.size()) return i < t.size() && t[i] == p[j + 1] && match(i + 1, j + 2);
    return i < t.size() && (p[j] == '_' || p[j] == t[i]) && match(i + 1, j + 1);
  };
  return match(0, 0);
}

}  // namespace

std::string TypeOf(const Member& m) {
  if (m.role == "Master") return "MA";
  if (m.role == "Aggregator") return "CA";
  return "LEAF";
}

namespace {

// The catalogue reads: aggregators, and leaves when the world says so.
Status NeedCatalogue(const SqlContext& c) {
  // Only a leaf that is a member gets past by catalogueOnLeaves; any other node still has to be an
  // aggregator.
  const Member* m = MemberOf(c);
  if (c.w.cluster.catalogueOnLeaves && m != nullptr && m->role == "Leaf") return Ok();
  return NeedAggregator(c, false);
}

Result<SqlResult> DistributedDatabases(SqlContext& c, const std::string* only) {
  if (auto s = NeedCatalogue(c); !s) return Fail(s.error());
  SqlResult r{{"DATABASE_ID", "DATABASE_NAME", "NUM_PARTITIONS", "CLUSTER_ID", "REMOTE_NAME", "IS_SYNC",
               "IS_SYNC_DURABILITY", "IS_PAUSED"},
              {}};
  int64_t id = 0;
  for (const Database& d : c.w.cluster.databases) {
    // Counted before the filter, so the second database has ID 2 both in the full list and when it
    // is asked for by name.
    ++id;
    if (only != nullptr && d.name != *only) continue;
    r.rows.push_back({std::to_string(id), d.name, std::to_string(d.partitions), "0", d.remoteName, d.sync ? "1" : "0",
                      "0", "0"});
  }
  return r;
}

// The state a leaf's replica rows show in SHOW CLUSTER STATUS.
std::string ReplicaState(const World& w, const Member& m, bool master) {
  // The order decides which state shows: detached wins over recovering, and recovering over the
  // state of the node. A recovery can run by polls or by the clock, and either one is enough.
  if (m.state == "detached") return "pending";
  if (m.recoveryPolls > 0 || NowUs() < m.recoveringUntilUs) return "recovering";
  if (MemberState(w, m) != "online") return "pending";
  return master ? "online" : "replicating";
}

// Only the role column changes to "detached"; the metadata role keeps telling which copy the row
// is about.
std::vector<std::string> StatusRow(const World& w, const Member& m, const std::string& database,
                                   const std::string& role, const std::string& metadataRole, bool master) {
  return {std::to_string(m.nodeId), m.host, std::to_string(m.port), database,
          m.state == "detached" ? "detached" : role, metadataRole, ReplicaState(w, m, master), "0:1024", ""};
}

// A read of the cluster status moves recoveries and promotions on.
void AfterStatusRead(World& w) {
  // Moves each leaf's counters one step. The test for more than 0 comes before the decrement, so a
  // leaf with no promotion pending stays at 0 and is not promoted. At the step from 1 to 0 the
  // leaf takes the masters and its pair becomes the replica side.
  for (Member& m : w.cluster.members) {
    if (m.role != "Leaf") continue;
    if (m.recoveryPolls > 0) --m.recoveryPolls;
    if (m.promotionPolls > 0 && --m.promotionPolls == 0) {
      m.partitions = "masters";
      if (const Member* pair = PairOf(w, m)) const_cast<Member*>(pair)->partitions = "replicas";
    }
  }
}

Result<SqlResult> ClusterStatus(SqlContext& c) {
  if (auto s = NeedAggregator(c, false); !s) return Fail(s.error());
  SqlResult r{{"NodeID", "Host", "Port", "Database", "Role", "MetadataRole", "State", "Position", "Details"}, {}};
  // One row for the master of each partition, and a second one if there is a replica.
  for (const Placed& p : Placement(c.w)) {
    std::string name = p.db->name + "_" + std::to_string(p.ordinal);
    r.rows.push_back(StatusRow(c.w, *p.master, name, "master", "Primary", true));
    if (p.replica != nullptr) {
      r.rows.push_back(
          StatusRow(c.w, *p.replica, name, p.db->sync ? "sync slave" : "async slave", "Secondary", false));
    }
  }
  // Reference databases are copied to every leaf and never promoted.
  for (const Member& m : c.w.cluster.members) {
    // These rows carry the plain database name without an ordinal, one for each leaf and database.
    if (m.role != "Leaf") continue;
    for (const Database& d : c.w.cluster.databases) {
      r.rows.push_back(StatusRow(c.w, m, d.name, "sync slave", "Reference", false));
    }
  }
  // Runs after the rows are built, so a leaf with one recovery poll left still shows as recovering
  // in this answer and moves on in the next.
  AfterStatusRead(c.w);
  return r;
}

// Any node answers this, not only aggregators. Each read shows a database's present state and then
// steps to the next one queued: state pending with online queued answers pending first and online
// from the second read on.
Result<SqlResult> DatabasesExtended(SqlContext& c) {
  SqlResult r{{"Database", "State"}, {}};
  // Taken once at the start and counted down only at the end, so the whole answer agrees. While
  // the node recovers, the queued database states stand still.
  bool recovering = c.node.recoveryPolls > 0;
  const Member* m = MemberOf(c);
  const bool leaf = m != nullptr && m->role == "Leaf";
  if (leaf) r.columns = {"Database", "State", "Role", "Position"};
  for (Database& d : c.w.cluster.databases) {
    r.rows.push_back({d.name, recovering ? "recovering" : d.state});
    // Fills the role and position cells, so that these rows are as wide as the four columns a leaf
    // answers.
    if (leaf) r.rows.back().insert(r.rows.back().end(), {"", ""});
    if (!recovering && !d.nextStates.empty()) {
      d.state = d.nextStates.front();
      d.nextStates.erase(d.nextStates.begin());
    }
  }
  // A leaf also lists the partition copies it holds, as databases of their own.
  if (leaf) {
    for (const Placed& p : Placement(c.w)) {
      if (p.master != m && p.replica != m) continue;
      const bool master = p.master == m;
      // A recovering node hides everything else, then a database that is not online passes its own
      // state on. Only after that do master and replica differ.
      std::string state = recovering ? "recovering" : p.db->state != "online" ? p.db->state : master ? "online" : "replicating";
      r.rows.push_back({p.db->name + "_" + std::to_string(p.ordinal), state,
                        master ? "master" : p.db->sync ? "sync slave" : "async slave", "0:1024"});
    }
  }
  if (recovering) --c.node.recoveryPolls;
  return r;
}

Result<SqlResult> Partitions(SqlContext& c) {
  if (auto s = NeedCatalogue(c); !s) return Fail(s.error());
  std::string name = UnquoteLiteral(c.groups[0]);
  SqlResult r{{"DATABASE_NAME", "ORDINAL", "HOST", "PORT", "ROLE", "NODE_ID"}, {}};
  for (const Placed& p : Placement(c.w)) {
    // An unknown database is no error here; it just leaves the answer without rows.
    if (p.db->name != name) continue;
    auto row = [&](const Member& m, const char* role) {
      r.rows.push_back({name, std::to_string(p.ordinal), m.host, std::to_string(m.port), role,
                        std::to_string(m.nodeId)});
    };
    row(*p.master, "Master");
    if (p.replica != nullptr) row(*p.replica, "Slave");
  }
  return r;
}

Result<SqlResult> Tables(SqlContext& c) {
  std::string name = UnquoteIdent(c.groups[0]);
  // On a leaf the name has to be that of a partition it holds, such as shop_3, while an aggregator
  // takes shop.
  auto db = DatabaseHere(c, name);
  if (!db) return Fail(db.error());
  SqlResult r{{"Tables_in_" + name, "Table_type", "distributed", "Storage_type"}, {}};
  for (const Table& t : (*db)->tables) {
    r.rows.push_back({t.name, "BASE TABLE", "1", t.columnstore ? "COLUMNSTORE" : "INMEMORY_ROWSTORE"});
  }
  return r;
}

// One row per column of the columnstore tables, each holding the rows that
// the node's master partitions of the database keep.
Result<SqlResult> ColumnstoreRows(SqlContext& c) {
  int64_t nodeId = std::stoll(c.groups[0]);
  std::string name = UnquoteLiteral(c.groups[1]);
  SqlResult r{{"c"}, {}};
  auto db = DatabaseNamed(c.w, name);
  // An unknown database answers no rows, and one without partitions is sorted out before it can
  // become a divisor below.
  if (!db || (*db)->partitions <= 0) return r;
  int64_t here = 0;
  for (const Placed& p : Placement(c.w)) {
    // Only masters count, so the rows of a partition are not counted again on its replica.
    if (p.db == *db && p.master->nodeId == nodeId) ++here;
  }
  int64_t rows = 0;
  bool any = false;
  for (const Table& t : (*db)->tables) {
    if (!t.columnstore) continue;
    any = true;
    // The node's share by its number of master partitions: 1000 rows with 3 of 8 partitions here
    // give 375. The product is taken first and the division rounds down for each table, so 10 rows
    // give 3.
    rows += t.rows * here / (*db)->partitions;
  }
  if (!any || here == 0) return r;
  // Two equal rows, as for two columns; the statement groups by column name, and each group has
  // the same row count.
  r.rows = {{std::to_string(rows)}, {std::to_string(rows)}};
  return r;
}

Result<SqlResult> ExplainRebalance(SqlContext& c) {
  if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
  auto db = DatabaseNamed(c.w, UnquoteIdent(c.groups[0]));
  if (!db) return Fail(db.error());
  SqlResult r{{"Action", "Ordinal", "Target_Host", "Target_Port", "Phase"}, {}};
  // The rows come from the world's rebalanceMoves alone, so a value of 0 means a balanced database
  // and an empty answer.
  for (int64_t i = 0; i < (*db)->rebalanceMoves; ++i) {
    r.rows.push_back({"COPY PARTITION", std::to_string(i), "leaf", "3306", std::to_string(i)});
  }
  return r;
}

// On the master for a database, or on a leaf for a partition it holds.
Result<SqlResult> ExplainRepair(SqlContext& c) {
  const Member* m = MemberOf(c);
  // A leaf skips the master check, but DatabaseHere then limits it to the partitions it holds.
  if (m == nullptr || m->role != "Leaf") {
    if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
  }
  std::string dbName = UnquoteIdent(c.groups[0]);
  std::string table = UnquoteIdent(c.groups[1]);
  auto db = DatabaseHere(c, dbName);
  if (!db) return Fail(db.error());
  for (const Table& t : (*db)->tables) {
    if (t.name != table) continue;
    SqlResult r{{"Command", "Reason"}, {}};
    // A healthy table answers no rows, which differs from a table that does not exist: that one is
    // an error.
    if (t.needsRepair) r.rows.push_back({"REPAIR SEGMENTS", "missing segment metadata"});
    return r;
  }
  return Fail(Errorf("Error 1146: Table '{}.{}' doesn't exist", dbName, table));
}

}  // namespace

Result<SqlResult> MvNodes(SqlContext& c) {
  if (auto s = NeedAggregator(c, false); !s) return Fail(s.error());
  SqlResult r{{"ID", "IP_ADDR", "PORT", "TYPE", "STATE", "AVAILABILITY_GROUP", "NUM_CPUS", "MAX_MEMORY_MB",
               "MEMORY_USED_MB", "MAX_TABLE_MEMORY_MB", "TABLE_MEMORY_USED_MB", "TOTAL_DATA_DISK_MB",
               "AVAILABLE_DATA_DISK_MB", "UPTIME"},
              {}};
  // A figure the server cannot tell is an empty cell.
  auto mb = [](int64_t v) { return v < 0 ? std::string() : std::to_string(v); };
  for (const Member& m : c.w.cluster.members) {
    // Members that are no leaves show the text NULL for their availability group. CPU count,
    // memory size, memory used and uptime are the same for every member.
    r.rows.push_back({std::to_string(m.nodeId), m.host, std::to_string(m.port), TypeOf(m), MemberState(c.w, m),
                      m.role == "Leaf" ? std::to_string(m.availabilityGroup) : "NULL", "4", "8192", "1024",
                      mb(m.maxTableMemoryMB), mb(m.tableMemoryUsedMB), mb(m.totalDiskMB), mb(m.availableDiskMB),
                      "3600"});
  }
  return r;
}

std::vector<Statement> ReadStatements() {
  const std::string lit = kLiteralRe;
  const std::string ident = kIdentRe;
  return {
      {"select @@cluster_name as cluster_name", "",
       [](SqlContext& c) -> Result<SqlResult> { return SqlResult{{"cluster_name"}, {{c.w.cluster.name}}}; }},
      {"show cluster id", "",
       [](SqlContext& c) -> Result<SqlResult> { return SqlResult{{"cluster_id"}, {{c.w.cluster.id}}}; }},
      {"SELECT NODE_ID FROM INFORMATION_SCHEMA.LMV_NODES", "",
       [](SqlContext& c) -> Result<SqlResult> {
         const Member* m = MemberOf(c);
         // A node that is in no cluster answers 0.
         return SqlResult{{"NODE_ID"}, {{m ? std::to_string(m->nodeId) : "0"}}};
       }},
      {"SELECT * FROM INFORMATION_SCHEMA.MV_NODES", "", MvNodes},
      {"SELECT @@dravin_version as version", "",
       [](SqlContext& c) -> Result<SqlResult> { return SqlResult{{"version"}, {{c.node.version}}}; }},
      {"SHOW CLUSTER STATUS", "", ClusterStatus},
      {"SHOW DATABASES EXTENDED", "", DatabasesExtended},
      {"SELECT * FROM information_schema.DISTRIBUTED_DATABASES", "",
       [](SqlContext& c) { return DistributedDatabases(c, nullptr); }},
      {"", R"((?i)\s*select\s+1\s*;?\s*)",
       [](SqlContext&) -> Result<SqlResult> { return SqlResult{{"1"}, {{"1"}}}; }},
      {"", R"(select \* from information_schema\.DISTRIBUTED_DATABASES where DATABASE_NAME=)" + lit,
       [](SqlContext& c) {
         std::string name = UnquoteLiteral(c.groups[0]);
         // The pointer to the local name is used only during this call.
         return DistributedDatabases(c, &name);
       }},
      {"", "SHOW VARIABLES LIKE " + lit,
       [](SqlContext& c) -> Result<SqlResult> {
         std::string pat = UnquoteLiteral(c.groups[0]);
         SqlResult r{{"Variable_name", "Value"}, {}};
         // Later layers overwrite earlier ones: the upgrade flag first, then the cluster's
         // variables, then the node's. redundancy_level is set last, so neither of them can change
         // it.
         std::map<std::string, std::string> vars{{"upgraded_variables", c.w.cluster.variablesUpgraded ? "ON" : "OFF"}};
         for (const auto& [k, v] : c.w.cluster.variables) vars[k] = v;
         for (const auto& [k, v] : c.node.variables) vars[k] = v;
         // The cluster's own redundancy, whatever a node's file says.
         vars["redundancy_level"] = std::to_string(c.w.cluster.redundancy);
         // The map is sorted, so the rows come out in the order of the variable names.
         for (const auto& [k, v] : vars) {
           if (Like(k, pat)) r.rows.push_back({k, v});
         }
         return r;
       }},
      {"",
       R"(SELECT DATABASE_NAME, ORDINAL, HOST, PORT, ROLE, NODE_ID FROM information_schema\.distributed_partitions WHERE DATABASE_NAME=)" +
           lit,
       Partitions},
      {"", "SHOW TABLES from " + ident + " EXTENDED", Tables},
      {"",
       R"(SELECT sum\(rows_count\) as c FROM information_schema\.COLUMNAR_SEGMENTS where \(node_id=(-?\d+) and database_name=)" +
           lit + R"(\) group by column_name)",
       ColumnstoreRows},
      {"", "EXPLAIN REBALANCE PARTITIONS on " + ident, ExplainRebalance},
      {"", "EXPLAIN REBALANCE PARTITIONS ON " + ident, ExplainRebalance},
      {"", "EXPLAIN _REPAIR_TABLE " + ident + "\\." + ident, ExplainRepair},
  };
}

}  // namespace rigkit::testing::sim
