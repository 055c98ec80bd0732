/*
 * Builds text files from SQL answers: one dump per aggregator and database with its object
 * definitions, and one file of grouped thread stacks per node. For a dump, CollectSchema lists the
 * aggregators and their databases, dumpDatabase gathers the text, and secrets are masked before it
 * is stored. A failed listing or version lookup fails the whole collector, whereas a failed SHOW
 * CREATE of a single object is written into the dump as an error comment. Both collectors need a
 * dravinctl client and give up at once without one.
 */
#include "report/collectors/schema_dump.h"

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "report/collectors/helpers/query_result.h"
#include "report/driver/collector_env.h"
#include "report/query/listings.h"
#include "io/secret_mask.h"
#include "rigkit/cluster/semantic_version.h"
#include "util/sql_quote.h"

namespace rigkit::report::collectors {
namespace {

using cluster::SemanticVersion;
using dravinctl::outputv1::Node;
using Row = std::map<std::string, std::string>;

// From this version on the routine listing holds the definitions; before
// the other, routines are listed as functions.
const SemanticVersion& proceduresChangeVer() {
  // Parsed once, on first use; the dereference relies on the literal being a valid version.
  static const SemanticVersion v = *SemanticVersion::Parse("7.0.0");
  return v;
}
const SemanticVersion& queryChangeVer() {
  static const SemanticVersion v = *SemanticVersion::Parse("6.7.11");
  return v;
}

// A column missing from the answer reads as empty text, so a wrong column name produces an empty
// definition, not an error.
std::string cell(const Row& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? std::string() : it->second;
}

// Quotes each part separately for use in a statement; comment lines use CommentName instead, since
// they are not SQL identifiers.
std::string qualified(const std::string& db, const std::string& object) {
  return util::SqlIdentifier(db) + "." + util::SqlIdentifier(object);
}

// The object's comment line, then its error line or one block per row.
void appendObject(std::string& text, const char* kind, const std::string& db, const std::string& object,
                  const Result<dravinctl::outputv1::Query>& answer, const std::string& column, bool delimited) {
  text += fmt::format("-- {}: `{}`.`{}`\n", kind, CommentName(db), CommentName(object));
  if (!answer) {
    // The object keeps its heading and the dump goes on, so a reader can see which definition is
    // lacking and why.
    text += "-- ERROR: " + answer.error().What() + "\n\n";
    return;
  }
  for (const auto& row : answer->Rows) {
    if (delimited) {
      // A routine's body contains semicolons of its own, so the client's delimiter is switched to
      // // around it and then restored.
      text += "DELIMITER // \n" + cell(row, column) + "\n//\nDELIMITER ;\n\n";
    } else {
      text += cell(row, column) + ";\n\n";
    }
  }
}

Result<dravinctl::outputv1::Query> run(const Context& ctx, driver::CollectorEnv& env, const Node& n,
                                       const std::string& sql) {
  return env.Ctl->Query(ctx, {.DravinID = n.DravinID, .SQL = sql});
}

// The text of one database's file.
Result<std::string> dumpDatabase(const Context& ctx, driver::CollectorEnv& env, const Node& n, const std::string& db) {
  const std::string name = CommentName(db);
  // The CREATE DATABASE and USE lines are themselves comments, so replaying the dump neither
  // creates nor selects a database. Since the name stands on comment lines, it must not contain a
  // line break.
  std::string text = fmt::format("-- Database: `{}`\n\n-- CREATE DATABASE IF NOT EXISTS `{}`;\n\n-- USE `{}`;\n\n",
                                 name, name, name);
  auto tables = query::Tables(ctx, env, n, db);
  if (!tables) return Fail(tables.error());
  for (const auto& t : *tables) {
    appendObject(text, "Table", db, t.Name, run(ctx, env, n, "SHOW CREATE TABLE " + qualified(db, t.Name)),
                 "Create Table", false);
  }

  // Asks for the Version property alone; the answer decides how the routines are listed.
  auto described = env.Ctl->DescribeNode(
      ctx, {.DravinID = n.DravinID, .PropertyWrapper = {.Name = dravin::property::Property::Version}});
  if (!described) return Fail(described.error());
  auto version = SemanticVersion::Parse(described->Version);
  if (!version) return Fail(version.error());

  if (*version < proceduresChangeVer()) {
    auto listed = run(ctx, env, n, "SHOW PROCEDURES FROM " + util::SqlIdentifier(db));
    if (!listed) return Fail(listed.error());
    // Below 7.0.0 there are two sets of column names. For a database shop, 6.7.10 is read through
    // "Functions_in_shop" and "Create Function", and 6.7.11 through "Procedures_in_shop" and
    // "Create Procedure".
    const bool old = *version < queryChangeVer();
    const std::string nameColumn = (old ? "Functions_in_" : "Procedures_in_") + db;
    const std::string definitionColumn = old ? "Create Function" : "Create Procedure";
    for (const auto& row : listed->Rows) {
      const std::string proc = cell(row, nameColumn);
      appendObject(text, "Procedure", db, proc, run(ctx, env, n, "SHOW CREATE PROCEDURE " + qualified(db, proc)),
                   definitionColumn, true);
    }
  } else {
    // Here the listing already carries each definition, so no SHOW CREATE statement is run per
    // routine.
    auto procs = query::Procedures(ctx, env, n, db);
    if (!procs) return Fail(procs.error());
    for (const auto& p : *procs) {
      dravinctl::outputv1::Query one;
      // Wraps the definition in a one-row answer, so that appendObject formats it exactly like
      // those fetched by a statement.
      one.Rows = {{{"definition", p.Definition}}};
      appendObject(text, "Procedure", db, p.Name, one, "definition", true);
    }
  }

  // Other aggregators get no pipeline section, so their files end after the procedures.
  if (n.Role == dravin::role::Role::Master) {
    auto pipelines = query::Pipelines(ctx, env, n, db);
    if (!pipelines) return Fail(pipelines.error());
    for (const auto& p : *pipelines) {
      appendObject(text, "Pipeline", db, p.Name, run(ctx, env, n, "SHOW CREATE PIPELINE" + qualified(db, p.Name)),
                   "Create Pipeline", false);
    }
  }
  return text;
}

// Role, port and the first ten characters of the ID keep the files of different aggregators apart
// when they hold the same database.
std::string nodePrefix(const Node& n) {
  return fmt::format("{}-{}-{}", n.Role.String(), n.Port, helpers::IDPrefix(n.DravinID));
}

}  // namespace

std::string CommentName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Only the two line-break bytes change; a backslash already in the name stays as it is, so the
    // result cannot be turned back with certainty.
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

Collected CollectSchema(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  if (!env.Ctl) return {std::nullopt, Error("no dravinctl client")};
  auto nodes = helpers::AggregatorNodes(ctx, *env.Ctl);
  if (!nodes) return {std::nullopt, nodes.error()};
  schema::CollectorOutput out;
  for (const auto& n : *nodes) {
    auto dbs = query::Databases(ctx, env, n);
    if (!dbs) return {std::nullopt, dbs.error()};
    for (const auto& db : *dbs) {
      auto text = dumpDatabase(ctx, env, n, db.Name);
      if (!text) return {std::nullopt, text.error()};
      // Pipeline definitions can carry the credentials of their source.
      std::string path = nodePrefix(n) + "-" + helpers::PathName(db.Name) + ".sql";
      // Masking covers the finished text, so definitions and error lines pass through it alike.
      // PathName has already turned a "/" in the database name into "%2F", which keeps the path a
      // single file name.
      out.AddReader(path, schema::NewBytesBody(path, io::MaskSecrets(*text)), nullptr);
    }
  }
  return {std::move(out), std::nullopt};
}

Collected CollectBacktraces(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  if (!env.Ctl) return {std::nullopt, Error("no dravinctl client")};
  auto nodes = helpers::AllNodes(ctx, *env.Ctl);
  if (!nodes) return {std::nullopt, nodes.error()};
  schema::CollectorOutput out;
  // Set before the loop, so that a host without nodes still yields an empty object.
  out.Data = nlohmann::ordered_json::object();
  for (const auto& n : *nodes) {
    auto answer = run(ctx, env, n, "_BT");
    // One node that cannot answer fails the collector, and the files already built for other nodes
    // are dropped with out.
    if (!answer) return {std::nullopt, answer.error()};
    // Stacks in the order of their first thread.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::map<std::string, std::size_t> at;
    for (const auto& row : answer->Rows) {
      const std::string stack = cell(row, "STACK");
      // groups.size() is the index the new group is about to get; for a stack already seen,
      // try_emplace keeps the old index. Stacks A, B, A from threads 1, 2, 3 give A with 1 and 3,
      // then B with 2.
      auto [it, fresh] = at.try_emplace(stack, groups.size());
      if (fresh) groups.emplace_back(stack, std::vector<std::string>{});
      groups[it->second].second.push_back(cell(row, "THREAD_ID"));
    }
    std::string text;
    for (const auto& [stack, threads] : groups) {
      text += fmt::format("Thread LWPs: {}\n", fmt::join(threads, ", "));
      std::size_t start = 0;
      // Writes one tab-indented line per frame: "f;g" gives two lines. The last piece is written
      // before the break, so an empty stack still gives one line, holding just the tab.
      while (true) {
        std::size_t semi = stack.find(';', start);
        text += "\t" + stack.substr(start, semi == std::string::npos ? std::string::npos : semi - start) + "\n";
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
      text += "\n";
    }
    std::string path = fmt::format("{}-{}-{}_BT.txt", n.Role.String(), n.Port, helpers::IDPrefix(n.DravinID));
    out.AddReader(path, schema::NewBytesBody(path, std::move(text)), nullptr);
    (*out.Data)[path] = n.DravinID;
  }
  return {std::move(out), std::nullopt};
}

}  // namespace rigkit::report::collectors
