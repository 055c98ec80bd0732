/*
 * Runs a fixed or built SQL statement on one node and turns each returned row into a small typed
 * record. The public listings differ only in the statement and in a lambda that maps a row to a
 * record; both go to the shared template below, which does the querying and the error handling.
 * Nothing is kept between calls. The column names in a statement and the keys read by its lambda
 * must be changed together.
 */
#include "report/query/listings.h"

#include "report/driver/collector_env.h"
#include "util/sql_quote.h"

namespace rigkit::report::query {
namespace {

using Row = std::map<std::string, std::string>;

// A column the row lacks yields an empty string, so a misspelt key shows up as blank fields, not
// as an error. Keys are compared exactly, case included.
std::string cell(const Row& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() ? std::string() : it->second;
}

// The client pointer is tested before use, so an environment without one gives an error, not a
// crash. Records keep the order of the rows, and zero rows give an empty vector, which is a
// success.
template <class T, class F>
Result<std::vector<T>> list(const Context& ctx, driver::CollectorEnv& env, const dravinctl::outputv1::Node& node,
                            const std::string& sql, F&& make) {
  if (!env.Ctl) return Fail(Error("no dravinctl client"));
  auto q = env.Ctl->Query(ctx, {.DravinID = node.DravinID, .SQL = sql});
  if (!q) return Fail(q.error());
  std::vector<T> out;
  out.reserve(q->Rows.size());
  for (const auto& row : q->Rows) out.push_back(make(row));
  return out;
}

}  // namespace

std::string TablesSQL(const std::string& database) {
  return "select TABLE_NAME as name from information_schema.tables where TABLE_SCHEMA = " + util::SqlLiteral(database);
}

std::string ProceduresSQL(const std::string& database) {
  return "select ROUTINE_NAME, ROUTINE_DEFINITION from information_schema.routines where ROUTINE_SCHEMA = " +
         util::SqlLiteral(database);
}

std::string PipelinesSQL(const std::string& database) {
  return "select PIPELINE_NAME as name, STATE as state from information_schema.PIPELINES where DATABASE_NAME = " +
         util::SqlLiteral(database);
}

Result<std::vector<Database>> Databases(const Context& ctx, driver::CollectorEnv& env,
                                        const dravinctl::outputv1::Node& node) {
  return list<Database>(ctx, env, node, kDatabasesSQL, [](const Row& r) { return Database{cell(r, "name")}; });
}

Result<std::vector<Database>> AllDatabases(const Context& ctx, driver::CollectorEnv& env,
                                           const dravinctl::outputv1::Node& node) {
  return list<Database>(ctx, env, node, kAllDatabasesSQL, [](const Row& r) { return Database{cell(r, "name")}; });
}

Result<std::vector<Table>> Tables(const Context& ctx, driver::CollectorEnv& env, const dravinctl::outputv1::Node& node,
                                  const std::string& database) {
  return list<Table>(ctx, env, node, TablesSQL(database), [](const Row& r) { return Table{cell(r, "name")}; });
}

Result<std::vector<Procedure>> Procedures(const Context& ctx, driver::CollectorEnv& env,
                                          const dravinctl::outputv1::Node& node, const std::string& database) {
  return list<Procedure>(ctx, env, node, ProceduresSQL(database), [](const Row& r) {
    // These columns have no alias in the statement, so the keys are the upper-case names, unlike
    // the "name" used by the other listings.
    return Procedure{cell(r, "ROUTINE_NAME"), cell(r, "ROUTINE_DEFINITION")};
  });
}

Result<std::vector<Pipeline>> Pipelines(const Context& ctx, driver::CollectorEnv& env,
                                        const dravinctl::outputv1::Node& node, const std::string& database) {
  return list<Pipeline>(ctx, env, node, PipelinesSQL(database),
                        [](const Row& r) { return Pipeline{cell(r, "name"), cell(r, "state")}; });
}

}  // namespace rigkit::report::query
