// Writes a synthetic report of a large cluster through the real report
// writer, for timing `dravin-report check -i` over it
// (bench/check_report_bench.sh):
//
//   synthetic_report OUT.tar.gz [HOSTS [NODES_PER_HOST]]
//
// The default is 100 hosts of 10 nodes: one master, 9 child aggregators
// and 990 leaves in two availability groups; 50 databases of 16
// partitions; per node 20 processlist rows, 60 variables and a 16 KiB
// trace-log tail.
//
// Each collector's data comes from one producer in `producers()` (the host
// facts in `addHostFacts`): a function given the cluster's shape and one
// host that returns the host's stored output, or none. A collector the
// checkers come to read gets its producer there; nothing else needs to
// change.
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/schema/report_writer.h"
#include "support/report_fixtures.h"
#include "util/file_system.h"

namespace {

using nlohmann::ordered_json;
using rigkit::testing::QueryRecord;
using rigkit::testing::QueryRow;
namespace schema = rigkit::report::schema;
namespace dravin = rigkit::dravin;

struct Node {
  std::string id;
  dravin::role::Role role;
  int port;
  int group;  // availability group of a leaf, 0 for an aggregator
};

struct Host {
  std::string name;
  std::vector<Node> nodes;
};

// The shape of the synthetic cluster.
struct Cluster {
  std::vector<Host> hosts;
  int databases = 50;
  int partitions = 16;
  int processlistRows = 20;
  int variables = 60;
  std::size_t tracelogBytes = 16 * 1024;
  // Leaf (host:port) holding the master and the slave copy of partition p
  // of database d.
  std::vector<const Node*> leaves;
  // Keyed by address, like leaves: both point into the vectors under hosts, so hosts may not
  // change once makeCluster has filled them.
  std::map<const Node*, const Host*> hostOf;
  // Deals the copies out in turn: each partition takes the next two leaves, wrapping at the end of
  // the list. Partition 3 of database 1 has i = (1 * 16 + 3) * 2 = 38, so its master is leaves[38]
  // and its slave leaves[39]. With 990 leaves the last partition has i = 1598 and lands on 608 and
  // 609. There has to be at least one leaf, as the index is taken modulo their number.
  std::pair<const Node*, const Node*> copies(int d, int p) const {
    std::size_t i = static_cast<std::size_t>(d * partitions + p) * 2;
    return {leaves[i % leaves.size()], leaves[(i + 1) % leaves.size()]};
  }
};

// The first node of each of the first ten hosts is an aggregator, with host 0's being the master;
// the remaining nodes are leaves. A cluster of fewer than ten hosts has one aggregator per host.
Cluster makeCluster(int hosts, int perHost) {
  Cluster c;
  int aggregators = 10;
  for (int h = 0; h < hosts; ++h) {
    Host host{"host-" + std::to_string(h), {}};
    for (int n = 0; n < perHost; ++n) {
      char id[41];
      // 8 + 8 + 24 characters and the final null fill the 41 bytes. Host 3, node 2 of 10 gives
      // 00000003, 00000002 and then 32 padded with zeros to 24 digits, so ids do not repeat.
      std::snprintf(id, sizeof id, "%08X%08X%024d", h, n, h * perHost + n);
      bool aggregator = n == 0 && h < aggregators;
      auto role = !aggregator ? dravin::role::Role::Leaf
                  : h == 0    ? dravin::role::Role::Master
                              : dravin::role::Role::Aggregator;
      host.nodes.push_back({id, role, 3306 + n, aggregator ? 0 : 1 + (h % 2)});
    }
    c.hosts.push_back(std::move(host));
  }
  // Pointers are taken in a second pass because growing the vectors above moves their elements.
  // Returning c by value keeps them valid, since a move hands over the vectors' storage instead of
  // copying the elements.
  for (const auto& h : c.hosts) {
    for (const auto& n : h.nodes) {
      c.hostOf[&n] = &h;
      if (n.role == dravin::role::Role::Leaf) c.leaves.push_back(&n);
    }
  }
  return c;
}

using Producer = std::function<std::optional<schema::CollectorOutput>(const Cluster&, const Host&)>;

schema::CollectorOutput data(ordered_json j) {
  schema::CollectorOutput out;
  out.Data = std::move(j);
  return out;
}

// One record per node of the host, its rows given by `rows`.
template <class Rows>
schema::CollectorOutput perNode(const Host& h, Rows rows) {
  ordered_json list = ordered_json::array();
  // rows is called here and not stored, so a caller's lambda may capture its own locals by
  // reference.
  for (const auto& n : h.nodes) list.push_back(QueryRecord(n.id, rows(n)));
  return data(std::move(list));
}

// Looking at the first node is enough, because makeCluster puts an aggregator nowhere else. The
// host must have at least one node.
bool isMasterHost(const Host& h) { return h.nodes.front().role == dravin::role::Role::Master; }

// Files a collector stored, by report path.
schema::CollectorOutput files(const std::vector<std::pair<std::string, std::string>>& entries) {
  schema::CollectorOutput out;
  for (const auto& [path, body] : entries) out.AddReaderWithSource("", path, schema::NewBytesBody(path, body), nullptr);
  return out;
}

// What a shell collector records of a command's standard output.
Producer shell(const std::string& id, std::function<std::string(const Cluster&, const Host&)> stdoutText) {
  // id and stdoutText are captured by value, as the producer outlives this call. For the ID df the
  // text is stored as df_stdout.
  return [id, stdoutText](const Cluster& c, const Host& h) { return files({{id + "_stdout", stdoutText(c, h)}}); };
}

// The host facts of an ordinary 16-core host with 64 GB, set up as the
// host checkers expect.
void addHostFacts(std::map<std::string, Producer>& p) {
  p["proc"] = [](const Cluster&, const Host&) {
    // Sixteen CPUs of one model, matching the CPUs 0 to 15 that the numactl output below divides
    // between two nodes. The memory agrees as well: 65536000 / 1024 is the 64000 that free shows,
    // and the two numactl nodes have 32000 each.
    std::vector<std::string> models(16, "Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz");
    return files({{"cpuinfo", rigkit::testing::CpuInfoText(models, rigkit::testing::kCpuFlagsAll)},
                  {"meminfo", rigkit::testing::MemInfoText(65536000)},
                  {"version", rigkit::testing::ProcVersionText("5.15.0-91-generic")}});
  };
  p["transparentHugepage"] = [](const Cluster&, const Host&) {
    return files({{"enabled", rigkit::testing::HugepageText("never")},
                  {"defrag", rigkit::testing::HugepageText("never")}});
  };
  p["sysctl"] = shell("sysctl", [](const Cluster&, const Host&) {
    std::string out =
        "fs.file-max = 26000000\nvm.max_map_count = 1000000000\nvm.min_free_kbytes = 658000\n"
        "vm.overcommit_memory = 0\nvm.overcommit_ratio = 50\n";
    for (int i = 0; i < 1000; ++i) out += "net.ipv4.conf.eth" + std::to_string(i) + ".forwarding = 0\n";
    return out;
  });
  p["ulimit"] = shell("ulimit", [](const Cluster&, const Host&) {
    return std::string("core file size              (blocks, -c) 0\nopen files                          (-n) 1024000\n"
                       "max user processes                  (-u) 128000\n");
  });
  // These three file systems return in the mount output below with the same devices and mount
  // points; a change to one has to be made in both.
  p["df"] = shell("df", [](const Cluster&, const Host&) {
    return std::string("Filesystem      Size  Used Avail Use% Mounted on\n/dev/nvme0n1p1  100G   20G   80G  20% /\n"
                       "/dev/nvme1n1    1.8T  400G  1.4T  23% /var/lib/dravin\ntmpfs            32G     0   32G   0% /dev/shm\n");
  });
  p["mount"] = shell("mount", [](const Cluster&, const Host&) {
    return std::string("/dev/nvme0n1p1 on / type ext4 (rw,relatime)\n"
                       "/dev/nvme1n1 on /var/lib/dravin type xfs (rw,noatime)\n"
                       "tmpfs on /dev/shm type tmpfs (rw,nosuid,nodev)\n");
  });
  p["lsblkRota"] = shell("lsblkRota", [](const Cluster&, const Host&) { return std::string("ROTA\n   0\n   0\n"); });
  p["numactl"] = shell("numactl", [](const Cluster&, const Host&) {
    return std::string("available: 2 nodes (0-1)\nnode 0 cpus: 0 1 2 3 4 5 6 7\nnode 0 size: 32000 MB\n"
                       "node 0 free: 20000 MB\nnode 1 cpus: 8 9 10 11 12 13 14 15\nnode 1 size: 32000 MB\n"
                       "node 1 free: 20000 MB\nnode distances:\nnode   0   1\n  0:  10  21\n  1:  21  10\n");
  });
  p["free"] = shell("free", [](const Cluster&, const Host&) {
    return std::string("              total        used        free      shared  buff/cache   available\n"
                       "Mem:          64000       30000       20000         100       14000       33000\n"
                       "Swap:             0           0           0\n");
  });
  p["ps"] = shell("ps", [](const Cluster&, const Host& h) {
    std::string out = "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n";
    for (const auto& n : h.nodes) {
      // The PID is 1000 plus the port, so 4306 for port 3306, which stays clear of the workers'
      // PIDs from 20000 on unless a host has very many nodes.
      out += "dravin     " + std::to_string(1000 + n.port) + "  5.0  8.0 9000000 5000000 ?    Sl   Dec15  60:00 "
             "/opt/dravin/dravind --defaults-file=/var/lib/dravin/" + std::to_string(n.port) + "/dravin.cnf\n";
    }
    for (int i = 0; i < 200; ++i) out += "root      " + std::to_string(20000 + i) + "  0.0  0.0  10000  2000 ?  S  Dec15  0:00 /usr/sbin/worker\n";
    return out;
  });
}

// Maps a collector ID to the function that makes its output; main writes each result under that
// ID. The producers draw on one Cluster, so node ids, ports and partition places agree between
// them, and a change to one has to keep that agreement.
std::map<std::string, Producer> producers() {
  std::map<std::string, Producer> p;
  p["dravinctlInfo"] = [](const Cluster&, const Host&) {
    return data(rigkit::testing::DravinctlInfoData("/usr/bin/dravinctl"));
  };
  p["nodes"] = [](const Cluster&, const Host& h) {
    std::vector<rigkit::testing::NodeSpec> specs;
    for (const auto& n : h.nodes) specs.push_back({n.id, n.role, n.port, n.group, ""});
    return data(rigkit::testing::NodesData(specs));
  };
  p["showVariables"] = [](const Cluster& c, const Host& h) {
    return perNode(h, [&](const Node&) {
      // This row counts as the first of c.variables, hence the loop from 1: 60 variables are this
      // one and 59 fillers. Its value 2 agrees with the two copies that Cluster::copies places.
      std::vector<QueryRow> rows = {{{"Variable_name", "redundancy_level"}, {"Value", "2"}}};
      for (int i = 1; i < c.variables; ++i) rows.push_back({{"Variable_name", "var_" + std::to_string(i)}, {"Value", "1"}});
      return rows;
    });
  };
  p["informationSchemaProcesslist"] = [](const Cluster& c, const Host& h) {
    return perNode(h, [&](const Node&) {
      std::vector<QueryRow> rows;
      for (int i = 0; i < c.processlistRows; ++i) {
        // Rows whose i is divisible by 3 are Sleep with an empty state, so 20 rows hold 7 sleeping
        // and 13 running ones. TIME equals i and thus runs from 0 to 19.
        rows.push_back({{"ID", std::to_string(100 + i)}, {"USER", "app"}, {"HOST", "10.0.0.7:50122"}, {"DB", "db1"},
                        {"COMMAND", i % 3 ? "Query" : "Sleep"}, {"TIME", std::to_string(i)},
                        {"STATE", i % 3 ? "executing" : ""}, {"INFO", "SELECT * FROM t WHERE id = " + std::to_string(i)},
                        {"PLAN_ID", "4"}, {"TRANSACTION_STATE", "none"}, {"ROW_LOCKS_HELD", "0"},
                        {"PARTITION_LOCKS_HELD", "0"}, {"EPOCH", "0"}, {"LWPID", std::to_string(4000 + i)}});
      }
      return rows;
    });
  };
  p["showDatabasesExtended"] = [](const Cluster& c, const Host& h) {
    return perNode(h, [&](const Node& n) {
      // The cluster database is listed on each node; aggregators list nothing else, since copies
      // hands out leaves only.
      std::vector<QueryRow> rows = {{{"Database", "cluster"}, {"Role", "async slave"}, {"State", "online"}, {"Position", "0:1"}}};
      for (int d = 0; d < c.databases; ++d) {
        for (int q = 0; q < c.partitions; ++q) {
          auto [m, s] = c.copies(d, q);
          // Compares addresses, so h has to be an element of c.hosts, as in main's loop, and not a
          // copy.
          if (m != &n && s != &n) continue;
          rows.push_back({{"Database", "db" + std::to_string(d) + "_" + std::to_string(q)},
                          {"Role", m == &n ? "master" : "async slave"},
                          {"State", m == &n ? "online" : "replicating"},
                          {"Position", "0:" + std::to_string(q)}});
        }
      }
      return rows;
    });
  };
  p["showReplicationStatus"] = [](const Cluster&, const Host& h) {
    return perNode(h, [&](const Node&) {
      return std::vector<QueryRow>{{{"Role", "master"}, {"Database", "cluster"}, {"Master_URI", "NULL"}, {"Connected", "yes"}}};
    });
  };
  p["informationSchemaTables"] = [](const Cluster& c, const Host& h) {
    return perNode(h, [&](const Node& n) {
      std::vector<QueryRow> rows;
      for (int d = 0; d < c.databases; ++d) {
        // An aggregator lists the databases by their plain names, 50 rows by default. A leaf lists
        // the partitions it holds a copy of, under names such as db1_3.
        if (n.role != dravin::role::Role::Leaf) {
          rows.push_back({{"TABLE_SCHEMA", "db" + std::to_string(d)}, {"TABLE_NAME", "t1"}});
          continue;
        }
        for (int q = 0; q < c.partitions; ++q) {
          auto [m, s] = c.copies(d, q);
          if (m == &n || s == &n) {
            rows.push_back({{"TABLE_SCHEMA", "db" + std::to_string(d) + "_" + std::to_string(q)}, {"TABLE_NAME", "t1"}});
          }
        }
      }
      return rows;
    });
  };
  p["clusterTopology"] = [](const Cluster& c, const Host& h) -> std::optional<schema::CollectorOutput> {
    // Hosts without the master store an empty object, so the collector still has an entry there.
    if (!isMasterHost(h)) return data(ordered_json::object());
    std::vector<QueryRow> leaves, aggregators;
    for (const auto& host : c.hosts) {
      for (const auto& n : host.nodes) {
        const std::string port = std::to_string(n.port);
        if (n.role == dravin::role::Role::Leaf) {
          // The latency depends on the port: 3306 is divisible by 3 and gives 0.3 ms, 3307 gives
          // 0.4 and 3308 gives 0.5.
          leaves.push_back({{"Host", host.name}, {"Port", port}, {"State", "online"},
                            {"Availability_Group", std::to_string(n.group)},
                            {"Average_Roundtrip_Latency_ms", "0." + std::to_string(3 + n.port % 3)}});
        } else {
          aggregators.push_back({{"Host", host.name}, {"Port", port}, {"State", "online"}});
        }
      }
    }
    const std::string& master = h.nodes.front().id;
    ordered_json j = ordered_json::object();
    // The three results hang under the master's node id. The aggregator list includes the master
    // itself, and the leaf status has no rows.
    j[master] = {{"ShowLeaves", QueryRecord(master, leaves)},
                 {"ShowAggregators", QueryRecord(master, aggregators)},
                 {"ShowLeafStatusExtended", QueryRecord(master, {})}};
    return data(std::move(j));
  };
  // The per-database statements run on the master (and SHOW PARTITIONS on
  // every aggregator); the other hosts store empty maps.
  p["showPartitions"] = [](const Cluster& c, const Host& h) -> std::optional<schema::CollectorOutput> {
    ordered_json j = ordered_json::object();
    for (const auto& n : h.nodes) {
      if (n.role == dravin::role::Role::Leaf) continue;
      ordered_json dbs = ordered_json::object();
      for (int d = 0; d < c.databases; ++d) {
        std::vector<QueryRow> rows;
        for (int q = 0; q < c.partitions; ++q) {
          auto [m, s] = c.copies(d, q);
          // Two rows per partition, master first: 16 partitions make 32 rows per database and 50
          // databases make 1,600 per aggregator. The result is nested by node id and then by
          // database.
          for (auto [node, role] : {std::pair{m, "Master"}, std::pair{s, "Slave"}}) {
            rows.push_back({{"Ordinal", std::to_string(q)}, {"Host", c.hostOf.at(node)->name},
                            {"Port", std::to_string(node->port)}, {"Role", role}});
          }
        }
        dbs["db" + std::to_string(d)] = QueryRecord(n.id, rows);
      }
      j[n.id] = std::move(dbs);
    }
    return data(std::move(j));
  };
  p["explainRebalancePartitions"] = [](const Cluster& c, const Host& h) {
    ordered_json j = ordered_json::object();
    if (isMasterHost(h)) {
      ordered_json dbs = ordered_json::object();
      for (int d = 0; d < c.databases; ++d) dbs["db" + std::to_string(d)] = QueryRecord(h.nodes.front().id, {});
      j[h.nodes.front().id] = std::move(dbs);
    }
    return data(std::move(j));
  };
  p["explainOrphanDatabases"] = [](const Cluster&, const Host& h) {
    ordered_json j = ordered_json::object();
    // The record sits directly under the node id here, with no database level between.
    if (isMasterHost(h)) j[h.nodes.front().id] = QueryRecord(h.nodes.front().id, {});
    return data(std::move(j));
  };
  p["dravinTracelogs"] = [](const Cluster& c, const Host& h) {
    schema::CollectorOutput out;
    ordered_json ids = ordered_json::object();
    std::string line = "0000000001 2026-12-16 12:00:00.000   INFO: Thread 115000: background work done\n";
    // Takes whole lines up to the limit: a line is 79 bytes, so 207 of them fit into 16,384 bytes
    // and the body ends at 16,353. The nodes of a host share this one text.
    std::string body;
    while (body.size() + line.size() <= c.tracelogBytes) body += line;
    for (const auto& n : h.nodes) {
      // The port makes the path unique within a host. The first ten characters of the id would
      // not: they are the host number and two leading digits of the node number, such as
      // 0000000300 for the nodes of host 3.
      const std::string path = n.role.String() +
                               "-" + std::to_string(n.port) + "-" + n.id.substr(0, 10) + "_dravin.log";
      out.AddReaderWithSource("/var/lib/dravin/" + std::to_string(n.port) + "/tracelogs/dravin.log", path,
                              schema::NewBytesBody(path, body), nullptr);
      ids[path] = n.id;
    }
    out.Data = std::move(ids);
    return out;
  };
  addHostFacts(p);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.tar.gz [HOSTS [NODES_PER_HOST]]\n", argv[0]);
    return 2;
  }
  const int hosts = argc > 2 ? std::atoi(argv[2]) : 100;
  const int perHost = argc > 3 ? std::atoi(argv[3]) : 10;
  Cluster cluster = makeCluster(hosts, perHost);
  rigkit::util::OsFileSystem fs;
  auto file = fs.OpenFile(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().What().c_str());
    return 1;
  }
  auto w = schema::ReportWriter::Create(**file, "report", "dravin-report collect", std::chrono::system_clock::now(),
                                        "1.4.4");
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().What().c_str());
    return 1;
  }
  const auto all = producers();
  for (const auto& host : cluster.hosts) {
    for (const auto& [id, produce] : all) {
      // One output is built, written and dropped before the next, so this loop keeps a single
      // collector's data at a time. A producer that returns nothing leaves no entry for that host.
      auto out = produce(cluster, host);
      if (!out) continue;
      if (auto s = (*w)->WriteCollector(host.name, id, &*out, nullptr); !s) {
        std::fprintf(stderr, "%s\n", s.error().What().c_str());
        return 1;
      }
    }
  }
  // The writer has to close before the file, as it may still write the end of the archive. Both
  // results are checked because a write error can surface as late as here.
  if (auto s = (*w)->Close(); !s) {
    std::fprintf(stderr, "%s\n", s.error().What().c_str());
    return 1;
  }
  if (auto s = (*file)->Close(); !s) {
    std::fprintf(stderr, "%s\n", s.error().What().c_str());
    return 1;
  }
  return 0;
}
