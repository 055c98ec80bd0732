// What a node lists of its databases, tables, procedures and pipelines.
// Each runs one statement on the node and returns one record per row; a
// failure is returned unchanged.
#pragma once

#include <string>
#include <vector>

#include "dravinctl/outputv1/nodes.h"
#include "util/context.h"
#include "util/error.h"

namespace rigkit::report::driver {
struct CollectorEnv;
}

namespace rigkit::report::query {

struct Database {
  std::string Name;
};
struct Table {
  std::string Name;
};
struct Procedure {
  std::string Name;
  std::string Definition;
};
struct Pipeline {
  std::string Name;
  std::string State;
};

// The statements, so that each is written once. The database name enters
// as a string literal.
inline constexpr const char* kDatabasesSQL = "select DATABASE_NAME as name from information_schema.distributed_databases";
inline constexpr const char* kAllDatabasesSQL = "select schema_name as name from schemata order by name";
std::string TablesSQL(const std::string& database);
std::string ProceduresSQL(const std::string& database);
std::string PipelinesSQL(const std::string& database);

// The distributed databases the node knows, in its order.
[[nodiscard]] Result<std::vector<Database>> Databases(const Context& ctx, driver::CollectorEnv& env,
                                                      const dravinctl::outputv1::Node& node);
// Every schema of the node, system schemata included, ordered by name.
[[nodiscard]] Result<std::vector<Database>> AllDatabases(const Context& ctx, driver::CollectorEnv& env,
                                                         const dravinctl::outputv1::Node& node);
[[nodiscard]] Result<std::vector<Table>> Tables(const Context& ctx, driver::CollectorEnv& env,
                                                const dravinctl::outputv1::Node& node, const std::string& database);
[[nodiscard]] Result<std::vector<Procedure>> Procedures(const Context& ctx, driver::CollectorEnv& env,
                                                        const dravinctl::outputv1::Node& node,
                                                        const std::string& database);
[[nodiscard]] Result<std::vector<Pipeline>> Pipelines(const Context& ctx, driver::CollectorEnv& env,
                                                      const dravinctl::outputv1::Node& node,
                                                      const std::string& database);

}  // namespace rigkit::report::query
