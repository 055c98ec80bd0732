// query: SQL answered from the world through the statement table (sql.h).
//
// Answers scripted by a test come first; a statement nobody knows fails
// loudly, so a new query of the suite is noticed and added to the table.
#include <memory>

#include <re2/re2.h>

#include "sql.h"

namespace rigkit::testing::sim {

namespace {

// Query takes the first statement that matches, so the order of these lists is a rule: where two
// entries fit the same SQL, the one added earlier answers. The table is built on the first call
// and then stays fixed, which lets Patterns() refer to it by position.
const std::vector<Statement>& Statements() {
  static const std::vector<Statement> table = [] {
    std::vector<Statement> all = ReadStatements();
    for (Statement& s : ReportStatements()) all.push_back(std::move(s));
    for (Statement& s : ChangeStatements()) all.push_back(std::move(s));
    for (Statement& s : BackupStatements()) all.push_back(std::move(s));
    return all;
  }();
  return table;
}

// Compiled once per run, in the table's order.
const std::vector<std::unique_ptr<RE2>>& Patterns() {
  static const std::vector<std::unique_ptr<RE2>> compiled = [] {
    std::vector<std::unique_ptr<RE2>> v;
    // An entry without a pattern gets a null here instead of being skipped, so index i means the
    // same statement in both vectors. Query checks for an empty pattern before it dereferences.
    for (const Statement& s : Statements()) v.push_back(s.pattern.empty() ? nullptr : std::make_unique<RE2>(s.pattern));
    return v;
  }();
  return compiled;
}

// The number of groups is known only at run time, so RE2 gets an array of pointers to Args, each
// bound to one string. The vectors have their full size from the start because growing them would
// leave those pointers dangling. On success groups[0] is the first parenthesised group, not the
// whole text; on failure groups is untouched.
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
    // A row shorter than the column list is filled up with the text NULL: columns a and b with the
    // row ("1") give a = "1", b = "NULL". Values beyond the last column are dropped.
    for (size_t i = 0; i < r.columns.size(); ++i) obj[r.columns[i]] = i < row.size() ? row[i] : "NULL";
    rows.push_back(std::move(obj));
  }
  if (!rows.empty()) j["rows"] = rows;
  return j;
}

// A test's own answer for the statement, if it scripted one.
std::optional<Result<Json>> Scripted(World& w, const Call& c, const std::string& sql) {
  for (SqlAnswer& a : w.sql) {
    // Zero means used up, while a negative count never runs down. An empty host or dravinId fits
    // every call.
    if (a.times == 0 || (!a.host.empty() && a.host != c.host)) continue;
    if (!a.dravinId.empty() && a.dravinId != c.flags.Get("dravin-id")) continue;
    // An exact statement takes precedence over the pattern, and an answer with neither set never
    // matches.
    bool hit = !a.statement.empty() ? a.statement == sql : (!a.pattern.empty() && RE2::FullMatch(sql, RE2(a.pattern)));
    if (!hit) continue;
    const bool counted = a.times > 0;
    if (counted) --a.times;
    // A counted failure must keep its count-down, or it would fail forever.
    if (!a.error.empty()) {
      Error e(a.error);
      return Result<Json>(Fail(counted ? e.WithDetail(KeepChanges{}) : e));
    }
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

// Carries out the drops a statement triggers, before it is answered.
void ApplyDrops(World& w, const std::string& sql) {
  for (auto d = w.drops.begin(); d != w.drops.end();) {
    if (sql.find(d->statement) == std::string::npos) {
      ++d;
      continue;
    }
    // A skip of 2 lets two matching statements pass and fires on the third.
    if (d->skip > 0) {
      --d->skip;
      ++d;
      continue;
    }
    auto& dbs = w.cluster.databases;
    for (auto db = dbs.begin(); db != dbs.end(); ++db) {
      if (db->name != d->database) continue;
      if (d->table.empty()) {
        dbs.erase(db);
      } else {
        std::erase_if(db->tables, [&](const Table& t) { return t.name == d->table; });
      }
      break;
    }
    // The drop is spent even if no database had that name. erase returns the next element, so this
    // branch must not advance d itself.
    d = w.drops.erase(d);
  }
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
  // This comes after the flag and node checks, so a refused query uses up no drop, and before the
  // lookup, so handlers see the world with the database or table already gone.
  ApplyDrops(w, sql);
  if (auto scripted = Scripted(w, c, sql)) return *scripted;
  const auto& table = Statements();
  for (size_t i = 0; i < table.size(); ++i) {
    // Each attempt gets a fresh context; an exact match leaves its groups empty.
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
