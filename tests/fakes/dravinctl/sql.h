// The statement table behind `query`: what the simulated server answers.
//
// Each statement is an exact text or an RE2 pattern over the whole text
// (for statements that carry values) with a function that answers it from
// the world and may change it. Reads that a test waits on (SHOW CLUSTER
// STATUS, SHOW DATABASES EXTENDED, CLUSTER MEMBER RESET 0) count down the
// world's poll counters, so states move on from one call to the next.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim.h"

namespace rigkit::testing::sim {

struct SqlResult {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // values in column order
};

struct SqlContext {
  World& w;
  const Call& call;
  Node& node;                       // the node the statement was sent to
  std::vector<std::string> groups;  // the pattern's captures
};

using SqlAnswerFunc = std::function<Result<SqlResult>(SqlContext&)>;

struct Statement {
  std::string exact;    // matched as is, or
  std::string pattern;  // a pattern over the whole text
  SqlAnswerFunc answer;
};

// Patterns of the values the suite puts into statements.
inline constexpr const char* kLiteralRe = R"('((?:[^'\\]|\\.|'')*)')";
inline constexpr const char* kIdentRe = R"(`((?:[^`]|``)*)`)";
inline constexpr const char* kDoubleQuotedRe = R"re("((?:[^"\\]|\\.|"")*)")re";

std::vector<Statement> ReadStatements();
std::vector<Statement> ChangeStatements();
// What the diagnostics report asks every node.
std::vector<Statement> ReportStatements();
std::vector<Statement> BackupStatements();

// The text of a literal's or identifier's capture, read as the server
// reads it: the quote doubled stands for one, and a backslash escapes the
// next character (\0 \b \n \r \t \Z give control characters; \% and \_
// stay as they are, for LIKE).
std::string UnquoteQuoted(const std::string& body, char quote);
std::string UnquoteLiteral(const std::string& body);
std::string UnquoteDoubleQuoted(const std::string& body);
std::string UnquoteIdent(const std::string& body);

const Member* MemberOf(const SqlContext& c);
// Fails as the server does when the node is no aggregator (or, with
// `master`, not the master aggregator).
Status NeedAggregator(const SqlContext& c, bool master);
Result<Database*> DatabaseNamed(World& w, const std::string& name);
// A database as the node knows it: a distributed one on aggregators, a
// partition database ("<database>_<ordinal>") it holds on a leaf.
Result<Database*> DatabaseHere(SqlContext& c, const std::string& name);

// Where the partitions of a database live: partition `ordinal` with its
// master and, with redundancy 2, its replica on the master's pair.
struct Placed {
  const Database* db;
  int64_t ordinal;
  const Member* master;
  const Member* replica;  // null without redundancy
};
std::vector<Placed> Placement(const World& w);
// Whether a leaf holds the master side of its pair (a leaf without a pair
// holds its own masters).
bool HoldsMasters(const World& w, const Member& leaf);
// "MA", "CA" or "LEAF", as MV_NODES gives a member's type.
std::string TypeOf(const Member& m);
// The rows of INFORMATION_SCHEMA.MV_NODES.
Result<SqlResult> MvNodes(SqlContext& c);

// Backups (sql_backup.cpp).
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);
std::string CrcHex(uint32_t crc);
// The key of an object of database `db`'s backup, below the backup's
// location: what is "complete", "reference", "snapshot" (partition p) or
// "columns" (file c of partition p).
std::string BackupObjectKey(const std::string& scheme, const std::string& db, const std::string& what, int64_t p = 0,
                            int64_t c = 0);
// Where a statement's storage clause leads.
struct StorageTarget {
  std::string scheme;  // file, s3, gs or azure
  std::string location;
  std::optional<std::string> config, credentials;
  std::map<std::string, std::string> env;
  bool discard = false;
};
Result<StorageTarget> ReadStorage(SqlContext& c, size_t firstGroup);
Json StoreRequest(const StorageTarget& t, const std::string& op);
// Runs the store tool on one request; its answer.
Result<Json> RunStoreTool(const Json& request);
std::string util_BaseName(const std::string& path);

}  // namespace rigkit::testing::sim
