/*
 * Builds report contents in memory and writes them out as an archive or an unpacked directory. The
 * `hosts` map, host to collector id to stored collector, is the state that ReportBuilder's chained
 * methods change and WriteArchive later reads; Unpack goes through WriteArchive. Free functions
 * supply the JSON and the host file texts. FiveHostReport fills a builder with hosts and nodes,
 * and ClusterReport adds SQL answers on top, so the node identifiers and ports used in the two
 * must agree.
 */
#include "support/report_fixtures.h"

#include "report/schema/report_writer.h"
#include "report/schema/unpack.h"
#include "util/path.h"

namespace rigkit::testing {

// Fills the collector's own Node type and lets its JSON conversion choose the keys, so the fixture
// follows that type when it changes. A spec with `err` set yields only the identifier and the
// error; its role, port and group are ignored.
nlohmann::ordered_json NodesData(const std::vector<NodeSpec>& nodes) {
  report::collectors::NodesOutput out;
  for (const auto& n : nodes) {
    report::collectors::Node node;
    node.DravinID = n.id;
    if (n.err.empty()) {
      dravinctl::outputv1::DescribeNode d;
      d.DravinID = n.id;
      d.Role = n.role;
      d.Port = n.port;
      d.ProcessState = dravin::process_state::ProcessState::Running;
      d.AvailabilityGroup = n.group;
      d.Version = "8.5.12";
      // The port keeps the data directories of one host apart: 3306 gives
      // /var/lib/dravin/3306/data.
      d.Datadir = "/var/lib/dravin/" + std::to_string(n.port) + "/data";
      node.Props = d;
    } else {
      node.Err = n.err;
    }
    out.push_back(std::move(node));
  }
  // Starting from an array makes a host without nodes yield [] instead of null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& n : out) j.push_back(n);
  return j;
}

// With an empty path the binary, the environment and the config each carry an error, while Env,
// NodeMetadataFile and LockFile keep their defaults. With a path, all of them are filled as root's
// files.
nlohmann::ordered_json DravinctlInfoData(const std::string& binaryPath) {
  report::collectors::DravinctlInfo info;
  report::collectors::PathStat bin;
  bin.Path = binaryPath;
  if (binaryPath.empty()) {
    bin.Err = "stat : no such file or directory";
    info.EnvErr = "exec: \"dravinctl\": executable file not found in $PATH";
    info.Config = report::collectors::PathStat{"", "stat : no such file or directory", 0, "", 0, "", ""};
  } else {
    bin.User = "root";
    bin.Group = "root";
    bin.Perm = "0755";
    dravinctl::outputv1::Env env;
    env.DravinctlConfig = "/etc/dravin/dravinctl.hcl";
    env.DefaultInstallDir = "/var/lib/dravin";
    env.NodeMetadataFile = "/var/lib/dravin/nodes.hcl";
    env.Userinfo = util::UserInfo{0, 0};
    env.User = "root";
    info.Env = env;
    info.Config = report::collectors::PathStat{env.DravinctlConfig, "", 0, "root", 0, "root", "0644"};
    info.NodeMetadataFile = report::collectors::PathStat{env.NodeMetadataFile, "", 0, "root", 0, "root", "0644"};
    // The lock file's path is derived from the metadata file's, here
    // /var/lib/dravin/nodes.hcl.lock, so changing one moves both.
    info.LockFile = report::collectors::PathStat{env.NodeMetadataFile + ".lock", "", 0, "root", 0, "root", "0644"};
  }
  info.Binary = bin;
  return info;
}

// Indexing the map is enough to add the host, and a host already there keeps its collectors.
// WriteArchive writes per collector, so a host with none adds no call to the writer.
ReportBuilder& ReportBuilder::Host(const std::string& host) {
  hosts[host];
  return *this;
}

// Replaces the whole stored collector, including files and error text set earlier; Data and Error
// replace just their own part.
ReportBuilder& ReportBuilder::Collector(const std::string& host, const std::string& id, StoredCollector c) {
  hosts[host][id] = std::move(c);
  return *this;
}

// Creates the host and the collector when missing. Files and error text already stored stay, so a
// test can swap the data of a ready-made report.
ReportBuilder& ReportBuilder::Data(const std::string& host, const std::string& id, nlohmann::ordered_json data) {
  hosts[host][id].data = std::move(data);
  return *this;
}

// Appends without looking for the same path, so a second call with one path stores two entries
// rather than replacing the first. A body of nullopt differs from an empty string: the first is
// listed without a body, the second has an empty one.
ReportBuilder& ReportBuilder::File(const std::string& host, const std::string& id, const std::string& path,
                                   std::optional<std::string> body, const std::string& err) {
  hosts[host][id].files.push_back({path, std::move(body), err, ""});
  return *this;
}

// Data stored before stays beside the error. An empty text clears the failure, since WriteArchive
// then passes no error.
ReportBuilder& ReportBuilder::Error(const std::string& host, const std::string& id, const std::string& text) {
  hosts[host][id].error = text;
  return *this;
}

ReportBuilder& ReportBuilder::Nodes(const std::string& host, const std::vector<NodeSpec>& nodes) {
  return Data(host, "nodes", NodesData(nodes));
}

ReportBuilder& ReportBuilder::Proc(const std::string& host, const std::string& name, const std::string& body) {
  return File(host, "proc", name, body);
}

ReportBuilder& ReportBuilder::Hugepage(const std::string& host, const std::string& name, const std::string& body) {
  return File(host, "transparentHugepage", name, body);
}

ReportBuilder& ReportBuilder::Stdout(const std::string& host, const std::string& id, const std::string& text) {
  return File(host, id, id + "_stdout", text);
}

// Each model becomes one block closed by a blank line, and its index serves as both processor and
// core id. All blocks share physical id 0, so two models read as two cores of one socket. No
// models gives an empty string.
std::string CpuInfoText(const std::vector<std::string>& models, const std::string& flags) {
  std::string out;
  for (std::size_t i = 0; i < models.size(); ++i) {
    out += "processor\t: " + std::to_string(i) + "\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: " +
           models[i] + "\nphysical id\t: 0\ncore id\t\t: " + std::to_string(i) + "\nflags\t\t: " + flags + "\n\n";
  }
  return out;
}

std::string ProcVersionText(const std::string& release) {
  return "Linux version " + release + " (builder@build-host) (gcc (GCC) 12.2.0) #1 SMP PREEMPT_DYNAMIC\n";
}

// `commitLimit` is inserted as it stands, so it must bring its own unit, as the default does. Pass
// nullopt to leave the line out.
std::string MemInfoText(std::uint64_t memTotalKB, std::optional<std::string> commitLimit) {
  std::string out = "MemTotal:       " + std::to_string(memTotalKB) + " kB\nMemFree:         1024000 kB\n";
  out += "MemAvailable:    2048000 kB\nSwapTotal:             0 kB\n";
  if (commitLimit) out += "CommitLimit:    " + *commitLimit + "\n";
  return out + "Committed_AS:    4096000 kB\n";
}

// For "madvise" the result is "always [madvise] never" and a newline. A word outside the three
// options gives no brackets, just as an empty one does.
std::string HugepageText(const std::string& selected) {
  std::string out;
  for (const char* option : {"always", "madvise", "never"}) {
    if (!out.empty()) out += " ";
    out += option == selected ? "[" + selected + "]" : std::string(option);
  }
  return out + "\n";
}

// An unknown id is no error. The host itself stays, even after its last collector is gone, and a
// host not yet known is added empty by the lookup.
ReportBuilder& ReportBuilder::Remove(const std::string& host, const std::string& id) {
  hosts[host].erase(id);
  return *this;
}

ReportBuilder& ReportBuilder::RemoveHost(const std::string& host) {
  hosts.erase(host);
  return *this;
}

// Hosts and collectors are written in the sorted order of the maps, not in the order a test added
// them. The first failure ends the work and is returned, which can leave an incomplete file at
// `path`. The current time goes into the writer, so two archives of one builder need not be equal
// byte for byte.
Status ReportBuilder::WriteArchive(util::FileSystem& fs, const std::string& path, const std::string& name) const {
  if (auto s = fs.MkdirAll(util::DirName(path), 0755); !s) return s;
  auto out = fs.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out) return Fail(out.error());
  auto w = report::schema::ReportWriter::Create(**out, name, "dravin-report collect-local", std::chrono::system_clock::now(),
                                                "1.4.4");
  if (!w) return Fail(w.error());
  for (const auto& [host, collectors] : hosts) {
    for (const auto& [id, c] : collectors) {
      report::schema::CollectorOutput output;
      output.Data = c.data;
      for (const auto& f : c.files) {
        std::shared_ptr<util::File> body;
        // An empty string still gets a body; only a missing one leaves the pointer null.
        if (f.body) body = report::schema::NewBytesBody(f.path, *f.body);
        rigkit::Error err(f.err);
        // An empty text is turned into a null pointer here, and likewise for the collection error
        // below, because an Error object built from "" would still be passed as a failure.
        output.AddReaderWithSource(f.sourcePath, f.path, body, f.err.empty() ? nullptr : &err);
      }
      rigkit::Error collectionError(c.error);
      if (auto s = (*w)->WriteCollector(host, id, &output, c.error.empty() ? nullptr : &collectionError); !s) return s;
    }
  }
  // The writer must close before the file, as it writes into that file. Both results are returned
  // so that a failure at the very end still reaches the test.
  if (auto s = (*w)->Close(); !s) return s;
  return (*out)->Close();
}

// The archive goes beside `dir`, not into it: "/report" is unpacked from "/report.tar.gz". This
// method leaves that archive in place, so a test that lists the parent directory has to expect it.
Result<std::string> ReportBuilder::Unpack(util::FileSystem& fs, const std::string& dir) const {
  std::string archive = util::CleanPath(dir) + ".tar.gz";
  if (auto s = WriteArchive(fs, archive); !s) return Fail(s.error());
  if (auto s = fs.MkdirAll(dir, 0755); !s) return Fail(s.error());
  if (auto s = report::schema::UnpackReport(fs, archive, dir); !s) return Fail(s.error());
  return dir;
}

// Host-d has an error and no data for `nodes`, matching the missing binary in its `dravinctlInfo`.
// Host-e's failure is the body of a file, not a collection error, so its collector entry counts as
// a successful one with a single file.
ReportBuilder FiveHostReport() {
  using dravin::role::Role;
  ReportBuilder r;
  const std::string bin = "/usr/bin/dravinctl";
  for (const char* h : {"host-a", "host-b", "host-c"}) r.Data(h, "dravinctlInfo", DravinctlInfoData(bin));
  // The fields are identifier, role, port and availability group; aggregators take group 0.
  r.Nodes("host-a", {{kMasterID, Role::Master, 3306, 0}, {kLeafA1ID, Role::Leaf, 3307, 1}});
  r.Nodes("host-b", {{kChildAggID, Role::Aggregator, 3306, 0},
                     {kLeafB1ID, Role::Leaf, 3307, 1},
                     {kLeafB2ID, Role::Leaf, 3308, 2}});
  r.Nodes("host-c", {{kLeafC1ID, Role::Leaf, 3306, 2}, {kLeafC2ID, Role::Leaf, 3307, 2}});
  r.Data("host-d", "dravinctlInfo", DravinctlInfoData(""));
  r.Error("host-d", "nodes", "exec: \"dravinctl\": executable file not found in $PATH");
  r.File("host-e", "collectionErrors", "error",
         std::string("dial tcp 127.0.0.250:22: connect: connection refused\nfailed to connect to host host-e"));
  return r;
}

// Keys without content are left out: no rows and no columns gives just the DravinID, while columns
// without rows gives no `rows` key.
nlohmann::ordered_json QueryRecord(const std::string& id, const std::vector<QueryRow>& rows,
                                   std::vector<std::string> columns) {
  if (columns.empty() && !rows.empty()) {
    // QueryRow is a sorted map, so derived columns come out alphabetically: a row written as Port,
    // Host gives Host, Port. Pass `columns` when a test needs another order.
    for (const auto& [k, _] : rows.front()) columns.push_back(k);
  }
  nlohmann::ordered_json r = {{"DravinID", id}};
  if (!columns.empty()) r["columns"] = columns;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, v] : row) o[k] = v;
    list.push_back(std::move(o));
  }
  if (!list.empty()) r["rows"] = std::move(list);
  return r;
}

nlohmann::ordered_json QueryFailure(const std::string& id, const std::string& err) {
  return {{"DravinID", id}, {"Err", err}};
}

ReportBuilder ClusterReport() {
  using nlohmann::ordered_json;
  ReportBuilder r = FiveHostReport();
  // Must list the same nodes per host as FiveHostReport. Hosts d and e are absent, so everyNode
  // stores nothing for them.
  const std::map<std::string, std::vector<std::string>> nodesOf = {
      {"host-a", {kMasterID, kLeafA1ID}},
      {"host-b", {kChildAggID, kLeafB1ID, kLeafB2ID}},
      {"host-c", {kLeafC1ID, kLeafC2ID}}};
  // Every node's answer to one statement, with `rows` giving each node's.
  auto everyNode = [&](const char* collector, auto rows) {
    // Calls `rows` once per node with its identifier and stores one list per host, replacing
    // earlier data of that collector. A node for which `rows` returns nothing still gets a record.
    for (const auto& [host, ids] : nodesOf) {
      ordered_json list = ordered_json::array();
      for (const auto& id : ids) list.push_back(QueryRecord(id, rows(id)));
      r.Data(host, collector, list);
    }
  };

  auto leaf = [](const char* host, const char* port, const char* group, const char* state, const char* latency) {
    return QueryRow{{"Host", host},   {"Port", port}, {"Availability_Group", group}, {"State", state},
                    {"Average_Roundtrip_Latency_ms", latency}};
  };
  auto aggregator = [](const char* host, const char* port) {
    return QueryRow{{"Host", host}, {"Port", port}, {"State", "online"}};
  };
  ordered_json topology = ordered_json::object();
  topology[kMasterID] = {
      {"ShowLeaves", QueryRecord(kMasterID, {leaf("host-a", "3307", "1", "online", "0.4"),
                                             leaf("host-b", "3307", "1", "online", "0.5"),
                                             leaf("host-b", "3308", "2", "online", "12"),
                                             leaf("host-c", "3306", "2", "online", "NULL"),
                                             leaf("host-c", "3307", "2", "offline", "0.6")})},
      {"ShowAggregators", QueryRecord(kMasterID, {aggregator("host-a", "3306"), aggregator("host-b", "3306")})},
      {"ShowLeafStatusExtended", QueryRecord(kMasterID, {})}};
  r.Data("host-a", "clusterTopology", topology);
  // The other hosts hold an empty object instead of lacking the collector, so just the master's
  // view carries topology.
  for (const char* h : {"host-b", "host-c"}) r.Data(h, "clusterTopology", ordered_json::object());

  everyNode("showVariables", [](const std::string&) {
    return std::vector<QueryRow>{{{"Variable_name", "redundancy_level"}, {"Value", "2"}},
                                 {{"Variable_name", "max_connections"}, {"Value", "100000"}}};
  });

  // Partition N: master on a leaf of group 1, slave on one of group 2.
  const std::pair<const char*, const char*> group1[] = {{"host-a", "3307"}, {"host-b", "3307"}};
  // Indexed by the ordinal modulo 2 together with group1: even partitions have their master on
  // host-a:3307 and slave on host-b:3308, odd ones on host-b:3307 and host-c:3306. Host-c:3307,
  // the offline leaf, holds none.
  const std::pair<const char*, const char*> group2[] = {{"host-b", "3308"}, {"host-c", "3306"}};
  std::vector<QueryRow> partitions;
  for (int i = 0; i < 8; ++i) {
    auto [mh, mp] = group1[i % 2];
    auto [sh, sp] = group2[i % 2];
    partitions.push_back({{"Ordinal", std::to_string(i)}, {"Host", mh}, {"Port", mp}, {"Role", "Master"}});
    partitions.push_back({{"Ordinal", std::to_string(i)}, {"Host", sh}, {"Port", sp}, {"Role", "Slave"}});
  }
  // The text "NULL" stands for SQL NULL, as every value in a row is a string.
  partitions.push_back({{"Ordinal", "8"}, {"Host", "NULL"}, {"Port", "NULL"}, {"Role", "NULL"}});
  ordered_json showPartitions = ordered_json::object();
  showPartitions[kMasterID] = {{"db1", QueryRecord(kMasterID, partitions)}};
  showPartitions[kChildAggID] = ordered_json::object();
  r.Data("host-a", "showPartitions", showPartitions);
  r.Data("host-b", "showPartitions", {{kChildAggID, {{"db1", QueryRecord(kChildAggID, partitions)}}}});
  r.Data("host-c", "showPartitions", ordered_json::object());

  r.Data("host-a", "explainOrphanDatabases",
         {{kMasterID, QueryRecord(kMasterID, {{{"Database", "old_db"}, {"Target_Host", "host-c"},
                                               {"Target_Port", "3307"}}})}});
  for (const char* h : {"host-b", "host-c"}) r.Data(h, "explainOrphanDatabases", ordered_json::object());
  r.Data("host-a", "explainRebalancePartitions",
         {{kMasterID, {{"db1", QueryRecord(kMasterID, {{{"Action", "COPY PARTITION"}, {"Ordinal", "3"}}})},
                       {"db2", QueryRecord(kMasterID, {})}}}});
  for (const char* h : {"host-b", "host-c"}) r.Data(h, "explainRebalancePartitions", ordered_json::object());

  // Which partitions each leaf holds, as masters or slaves.
  std::map<std::string, std::vector<int>> held;
  // Maps the addresses in the partition rows back to node identifiers. A new address in group1 or
  // group2 needs an entry here, or the `at` below throws.
  const std::map<std::string, std::string> leafAt = {{"host-a:3307", kLeafA1ID},
                                                     {"host-b:3307", kLeafB1ID},
                                                     {"host-b:3308", kLeafB2ID},
                                                     {"host-c:3306", kLeafC1ID}};
  // Deriving `held` from the partition rows keeps the tables and databases below in step with
  // them: the first leaves of host-a and host-b get 0, 2, 4, 6 and 1, 3, 5, 7.
  for (const auto& p : partitions) {
    // Ordinal 8 has no address, and looking up "NULL:NULL" would throw.
    if (p.at("Host") == "NULL") continue;
    held[leafAt.at(p.at("Host") + ":" + p.at("Port"))].push_back(std::stoi(p.at("Ordinal")));
  }
  everyNode("informationSchemaTables", [&](const std::string& id) {
    std::vector<QueryRow> rows;
    auto table = [](std::string schema, std::string name) {
      return QueryRow{{"TABLE_SCHEMA", std::move(schema)}, {"TABLE_NAME", std::move(name)}, {"TABLE_TYPE", "BASE TABLE"}};
    };
    if (id == kMasterID || id == kChildAggID) rows.push_back(table("db1", "t1"));
    if (auto it = held.find(id); it != held.end()) {
      for (int n : it->second) rows.push_back(table("db1_" + std::to_string(n), "t1"));
    }
    // This leaf does hold partition 3, so db1_3 itself is expected there; the table is the odd one
    // out because no aggregator lists a t9.
    if (id == kLeafB1ID) rows.push_back(table("db1_3", "t9"));
    rows.push_back(table("information_schema", "TABLES"));
    return rows;
  });

  everyNode("showDatabasesExtended", [&](const std::string& id) {
    std::vector<QueryRow> rows;
    auto db = [](std::string name, std::string role, std::string state, std::string position) {
      return QueryRow{{"Database", std::move(name)}, {"Role", std::move(role)}, {"State", std::move(state)},
                      {"Position", std::move(position)}};
    };
    // Host-c's second leaf matches none of the conditions in this callback, so its record ends up
    // without rows.
    if (id != kLeafC2ID) rows.push_back(db("cluster", id == kMasterID ? "master" : "async slave", "online", "0:100"));
    if (id == kMasterID || id == kChildAggID) rows.push_back(db("db1", "master", "online", "0:50"));
    if (auto it = held.find(id); it != held.end()) {
      for (int n : it->second) {
        // These two leaves are group1, which holds masters only, so the role follows from the
        // node. The position depends on the ordinal alone: partition 3 stands at 0:13 on master
        // and slave alike.
        bool master = id == kLeafA1ID || id == kLeafB1ID;
        rows.push_back(db("db1_" + std::to_string(n), master ? "master" : "async slave",
                          master ? "online" : "replicating", "0:" + std::to_string(10 + n)));
      }
    }
    if (id == kLeafB1ID) rows.push_back(db("db2", "master", "pending", "0:0"));
    if (id == kLeafC1ID) rows.push_back(db("db3", "async slave", "replication paused", "0:7"));
    return rows;
  });

  everyNode("showReplicationStatus", [&](const std::string& id) {
    std::vector<QueryRow> rows;
    if (id == kMasterID) {
      rows.push_back({{"Role", "master"}, {"Database", "cluster"}, {"Master_URI", "NULL"}, {"Connected", "yes"}});
    }
    if (id == kLeafB1ID) {
      rows.push_back({{"Role", "async slave"}, {"Database", "db1_2"}, {"Master_URI", "host-c:3306/db1_2"},
                      {"Connected", "no"}});
    }
    return rows;
  });

  everyNode("informationSchemaProcesslist", [&](const std::string& id) {
    // All parameters are strings, with state before time, so swapped arguments still compile.
    // Columns not passed in are the same in every row, the ID included.
    auto row = [&](std::string command, std::string state, std::string time, std::string info) {
      return QueryRow{{"ID", "17"},
                      {"USER", "app"},
                      {"HOST", "10.0.0.7:50122"},
                      {"DB", "db1"},
                      {"COMMAND", std::move(command)},
                      {"TIME", std::move(time)},
                      {"STATE", std::move(state)},
                      {"INFO", std::move(info)},
                      {"RPC_INFO", ""},
                      {"PLAN_ID", "4"},
                      {"TRANSACTION_STATE", "none"},
                      {"ROW_LOCKS_HELD", "0"},
                      {"PARTITION_LOCKS_HELD", "0"},
                      {"EPOCH", "0"},
                      {"LWPID", "4242"}};
    };
    // Every node lists the processlist query itself, so each has one ordinary row beside the one a
    // checker should find.
    std::vector<QueryRow> rows = {row("Query", "executing", "0", "SELECT * FROM information_schema.PROCESSLIST")};
    if (id == kLeafA1ID) rows.push_back(row("Query", "waiting for lock", "30", "UPDATE t1 SET a = 1"));
    if (id == kLeafB1ID) rows.push_back(row("Query", "executing", "900", "SELECT COUNT(*) FROM t1 JOIN t2"));
    if (id == kLeafB2ID) rows.push_back(row("Query", "queued", "5", "SELECT 2"));
    if (id == kChildAggID) rows.push_back(row("Query", "executing", "40", "ALTER TABLE t1 ADD COLUMN b INT"));
    if (id == kMasterID) {
      rows.push_back(row("Query", "executing", "12",
                         "BACKUP DATABASE db1 TO S3 \"bucket/path\" CREDENTIALS '*****'"));
    }
    if (id == kLeafC1ID) rows.push_back(row("Killed", "killed", "120", "DELETE FROM t1"));
    return rows;
  });
  return r;
}

}  // namespace rigkit::testing
