// query: SQL answered from the world through one table of statements.
//
// Each statement is an exact text or an RE2 pattern over the whole text
// (for statements that carry values) with a function that answers it from
// the world, and may change it (cluster statements). Answers scripted by a
// test come first; a statement nobody knows fails loudly, so a new query of
// the suite is noticed and added here.
#include <memory>

#include <re2/re2.h>

#include "sim.h"

namespace rigkit::testing::sim {

namespace {

struct SqlResult {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // values in column order
};

struct SqlContext {
  World& w;
  const Call& call;
  Node& node;
  std::vector<std::string> groups;  // the pattern's captures
};

using Answer = std::function<Result<SqlResult>(SqlContext&)>;

struct Statement {
  std::string exact;    // matched as is, or
  std::string pattern;  // a pattern over the whole text
  Answer answer;
};

// A literal as the suite writes it: between single quotes, with a quote or
// backslash inside preceded by a backslash.
std::string Unquote(const std::string& quoted) {
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    out += quoted[i];
  }
  return out;
}

// SQL LIKE with % and _, case-insensitive as the server's default collation.
bool Like(const std::string& text, const std::string& pat) {
  std::string t = Lower(text);
  std::string p = Lower(pat);
  std::function<bool(size_t, size_t)> match = [&](size_t i, size_t j) -> bool {
    if (j == p.size()) return i == t.size();
    if (p[j] == '%') return match(i, j + 1) || (i < t.size() && match(i + 1, j));
    if (p[j] == '\\' && j + 1 < p.size()) return i < t.size() && t[i] == p[j + 1] && match(i + 1, j + 2);
    return i < t.size() && (p[j] == '_' || p[j] == t[i]) && match(i + 1, j + 1);
  };
  return match(0, 0);
}

const Member* MemberOf(SqlContext& c) { return FindMember(c.w, c.call.host, c.node.dravinId); }

Status NeedAggregator(SqlContext& c, bool master) {
  const Member* m = MemberOf(c);
  if (m == nullptr || (m->role != "Master" && m->role != "Aggregator")) {
    return Fail(Error("ERROR 1706 (HY000): This command can only be run on an aggregator node"));
  }
  if (master && m->role != "Master") return Fail(Error("ERROR 1707 (HY000): This command can only be run on the master aggregator"));
  return Ok();
}

Result<Member*> LeafAt(SqlContext& c, const std::string& host, const std::string& port) {
  for (Member& m : c.w.cluster.members) {
    if (m.role == "Leaf" && m.host == host && std::to_string(m.port) == port) return &m;
  }
  return Fail(Errorf("ERROR 1777 (HY000): Leaf {}:{} is not part of the cluster", host, port));
}

std::string TypeOf(const Member& m) {
  if (m.role == "Master") return "MA";
  if (m.role == "Aggregator") return "CA";
  return "LEAF";
}

Result<SqlResult> DistributedDatabases(SqlContext& c, const std::string* only) {
  SqlResult r{{"DATABASE_ID", "DATABASE_NAME", "NUM_PARTITIONS", "CLUSTER_ID", "REMOTE_NAME", "IS_SYNC",
               "IS_SYNC_DURABILITY", "IS_PAUSED"},
              {}};
  int64_t id = 0;
  for (const Database& d : c.w.cluster.databases) {
    ++id;
    if (only != nullptr && d.name != *only) continue;
    r.rows.push_back({std::to_string(id), d.name, std::to_string(d.partitions), "0", "", d.sync ? "1" : "0", "0",
                      "0"});
  }
  return r;
}

const std::vector<Statement>& Statements() {
  static const std::vector<Statement> table = {
      {"select @@cluster_name as cluster_name", "",
       [](SqlContext& c) -> Result<SqlResult> { return SqlResult{{"cluster_name"}, {{c.w.cluster.name}}}; }},
      {"show cluster id", "",
       [](SqlContext& c) -> Result<SqlResult> { return SqlResult{{"cluster_id"}, {{c.w.cluster.id}}}; }},
      {"SELECT NODE_ID FROM INFORMATION_SCHEMA.LMV_NODES", "",
       [](SqlContext& c) -> Result<SqlResult> {
         const Member* m = MemberOf(c);
         return SqlResult{{"NODE_ID"}, {{m ? std::to_string(m->nodeId) : "0"}}};
       }},
      {"SELECT * FROM INFORMATION_SCHEMA.MV_NODES", "",
       [](SqlContext& c) -> Result<SqlResult> {
         if (auto s = NeedAggregator(c, false); !s) return Fail(s.error());
         SqlResult r{{"ID", "IP_ADDR", "PORT", "TYPE", "STATE", "AVAILABILITY_GROUP", "NUM_CPUS", "MAX_MEMORY_MB",
                      "MEMORY_USED_MB", "MAX_TABLE_MEMORY_MB", "TABLE_MEMORY_USED_MB", "TOTAL_DATA_DISK_MB",
                      "AVAILABLE_DATA_DISK_MB", "UPTIME"},
                     {}};
         for (const Member& m : c.w.cluster.members) {
           std::string state = MemberState(c.w, m);
           r.rows.push_back({std::to_string(m.nodeId), m.host, std::to_string(m.port), TypeOf(m), state,
                             m.role == "Leaf" ? std::to_string(m.availabilityGroup) : "NULL", "4", "8192", "1024",
                             "7372", "256", "102400", "51200", "3600"});
         }
         return r;
       }},
      {"SHOW DATABASES EXTENDED", "",
       [](SqlContext& c) -> Result<SqlResult> {
         SqlResult r{{"Database", "State"}, {}};
         for (const Database& d : c.w.cluster.databases) r.rows.push_back({d.name, d.state});
         return r;
       }},
      {"SELECT * FROM information_schema.DISTRIBUTED_DATABASES", "",
       [](SqlContext& c) { return DistributedDatabases(c, nullptr); }},
      {"CLUSTER MEMBER RESET 0", "", [](SqlContext&) -> Result<SqlResult> { return SqlResult{}; }},
      {"", R"((?i)\s*select\s+1\s*;?\s*)",
       [](SqlContext&) -> Result<SqlResult> { return SqlResult{{"1"}, {{"1"}}}; }},
      {"", R"(select \* from information_schema\.DISTRIBUTED_DATABASES where DATABASE_NAME='((?:[^'\\]|\\.)*)')",
       [](SqlContext& c) {
         std::string name = Unquote(c.groups[0]);
         return DistributedDatabases(c, &name);
       }},
      {"", R"(SHOW VARIABLES LIKE '((?:[^'\\]|\\.)*)')",
       [](SqlContext& c) -> Result<SqlResult> {
         std::string pat = Unquote(c.groups[0]);
         SqlResult r{{"Variable_name", "Value"}, {}};
         std::map<std::string, std::string> vars = c.w.cluster.variables;
         for (const auto& [k, v] : c.node.variables) vars[k] = v;
         for (const auto& [k, v] : vars) {
           if (Like(k, pat)) r.rows.push_back({k, v});
         }
         return r;
       }},
      {"", R"(ATTACH LEAF '((?:[^'\\]|\\.)*)':(\d+) NO REBALANCE)",
       [](SqlContext& c) -> Result<SqlResult> {
         if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
         auto m = LeafAt(c, Unquote(c.groups[0]), c.groups[1]);
         if (!m) return Fail(m.error());
         (*m)->state.clear();
         return SqlResult{};
       }},
      {"", R"(DETACH LEAF '((?:[^'\\]|\\.)*)':(\d+))",
       [](SqlContext& c) -> Result<SqlResult> {
         if (auto s = NeedAggregator(c, true); !s) return Fail(s.error());
         auto m = LeafAt(c, Unquote(c.groups[0]), c.groups[1]);
         if (!m) return Fail(m.error());
         (*m)->state = "detached";
         return SqlResult{};
       }},
  };
  return table;
}

// Compiled once per run, in the table's order.
const std::vector<std::unique_ptr<RE2>>& Patterns() {
  static const std::vector<std::unique_ptr<RE2>> compiled = [] {
    std::vector<std::unique_ptr<RE2>> v;
    for (const Statement& s : Statements()) v.push_back(s.pattern.empty() ? nullptr : std::make_unique<RE2>(s.pattern));
    return v;
  }();
  return compiled;
}

bool FullMatch(const std::string& text, const RE2& re, std::vector<std::string>& groups) {
  int n = re.NumberOfCapturingGroups();
  std::vector<std::string> caps(static_cast<size_t>(n));
  std::vector<RE2::Arg> args(static_cast<size_t>(n));
  std::vector<const RE2::Arg*> ptrs(static_cast<size_t>(n));
  for (size_t i = 0; i < caps.size(); ++i) {
    args[i] = RE2::Arg(&caps[i]);
    ptrs[i] = &args[i];
  }
  if (!RE2::FullMatchN(text, re, ptrs.data(), n)) return false;
  groups = std::move(caps);
  return true;
}

Json Record(const SqlResult& r) {
  Json j = Json::object();
  if (!r.columns.empty()) j["columns"] = r.columns;
  Json rows = Json::array();
  for (const auto& row : r.rows) {
    Json obj = Json::object();
    for (size_t i = 0; i < r.columns.size(); ++i) obj[r.columns[i]] = i < row.size() ? row[i] : "NULL";
    rows.push_back(std::move(obj));
  }
  if (!rows.empty()) j["rows"] = rows;
  return j;
}

// A test's own answer for the statement, if it scripted one.
std::optional<Result<Json>> Scripted(World& w, const Call& c, const std::string& sql) {
  for (SqlAnswer& a : w.sql) {
    if (a.times == 0 || (!a.host.empty() && a.host != c.host)) continue;
    bool hit = !a.statement.empty() ? a.statement == sql : (!a.pattern.empty() && RE2::FullMatch(sql, RE2(a.pattern)));
    if (!hit) continue;
    if (a.times > 0) --a.times;
    if (!a.error.empty()) return Result<Json>(Fail(Error(a.error)));
    Json j = Json::object();
    if (!a.columns.empty()) j["columns"] = a.columns;
    Json rows = Json::array();
    for (const auto& row : a.rows) {
      Json obj = Json::object();
      for (const std::string& col : a.columns) {
        auto it = row.find(col);
        obj[col] = it == row.end() ? "NULL" : it->second;
      }
      rows.push_back(std::move(obj));
    }
    if (!rows.empty()) j["rows"] = rows;
    return Result<Json>(j);
  }
  return std::nullopt;
}

Result<Json> Query(World& w, const Call& c) {
  std::string id = c.flags.Get("dravin-id");
  std::string sql = c.flags.Get("sql");
  if (id.empty()) return Fail(Error("query requires --dravin-id"));
  if (!c.flags.Has("sql")) return Fail(Error("query must be run with --sql"));
  if (c.flags.Has("row-timeout") && !IsDuration(c.flags.Get("row-timeout"))) {
    return Fail(Errorf("invalid argument \"{}\" for \"--row-timeout\" flag: not a duration", c.flags.Get("row-timeout")));
  }
  auto node = NodeById(w, c, id);
  if (!node) return Fail(node.error());
  if (!IsConnectable(**node)) {
    return Fail(Errorf("could not connect to node {} on port {}: the node is not online", id, (*node)->port));
  }
  if (auto scripted = Scripted(w, c, sql)) return *scripted;
  const auto& table = Statements();
  for (size_t i = 0; i < table.size(); ++i) {
    SqlContext ctx{w, c, **node, {}};
    bool hit = table[i].pattern.empty() ? table[i].exact == sql : FullMatch(sql, *Patterns()[i], ctx.groups);
    if (!hit) continue;
    auto r = table[i].answer(ctx);
    if (!r) return Fail(r.error());
    return Record(*r);
  }
  return Fail(Errorf("dravinctl simulator: no answer for the statement \"{}\": add it to the statement table or "
                     "script it with AddSqlAnswer",
                     sql));
}

}  // namespace

std::vector<Subcommand> QuerySubcommands() {
  return {
      {"query",
       {{"dravin-id", true}, {"sql", true}, {"row-timeout", true}, {"strict-mode", false, 11}},
       Query},
  };
}

}  // namespace rigkit::testing::sim
