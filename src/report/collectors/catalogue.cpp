/*
 * Builds the collector table once and derives from it the registry that the collect commands
 * select from. It also holds helpers around collected data: the list of system databases to skip,
 * and the reading of stored file entries. Collection failures make a round trip here:
 * CollectionErrors stores an error chain as a file, and CollectionErrorsReader gets the text back
 * out of a finished report.
 */
#include "report/collectors/catalogue.h"

#include "report/collectors/body.h"
#include "report/collectors/host_facts.h"
#include "report/collectors/node_files.h"
#include "report/collectors/node_inventory.h"
#include "report/collectors/shell.h"
#include "report/collectors/shell_parsers.h"
#include "report/collectors/schema_dump.h"
#include "report/collectors/sql.h"
#include "report/schema/report_reader.h"

namespace rigkit::report::collectors {
namespace {

// The rows of the catalogue. Each collector enters together with its
// collect step; the table grows with them.
Index buildIndex() {
  Index index;
  CompileShellOutputPatterns();
  for (auto& cfg : ShellCollectorConfigs()) Register(index, ShellCollector(std::move(cfg)));
  // The three booleans follow the field order of Collector: excluded, required, valid for
  // preinstall. This row is therefore required by default.
  Register(index, Collector{ids::DravinctlInfo, "Collects information about dravinctl for every node", false, true,
                            false, {}, CollectDravinctlInfo});
  Register(index, Collector{ids::Nodes, "Collects the output of `dravinctl describe-node` for every node", false, false,
                            false, {}, CollectNodes});
  RegisterClusterSQLCollectors(index);
  RegisterDatabaseSQLCollectors(index);
  Register(index, Collector{ids::Schema, "Collects database schemas from each aggregator", false, false, false, {},
                            CollectSchema});
  Register(index, Collector{ids::DravinBacktraces, "Collects backtrace information from each node", false, false,
                            false, {}, CollectBacktraces});
  for (auto& c : HostFactCollectors()) Register(index, std::move(c));
  for (auto& c : NodeFileCollectors()) Register(index, std::move(c));
  return index;
}

}  // namespace

// The identifier is copied out before the record is moved into its slot. The returned reference
// survives later insertions, since std::map does not move its elements, but registering the same
// identifier again overwrites what it refers to.
const Collector& Register(Index& index, Collector c) {
  std::string id = c.ID;
  auto& slot = index[id];
  slot = std::move(c);
  return slot;
}

const Index& CollectorIndex() {
  // Initialised once even when first calls race. Nothing reached from buildIndex may call
  // CollectorIndex, as re-entering a static's initialisation is undefined.
  static const Index index = buildIndex();
  return index;
}

std::unique_ptr<schema::Registry> Registry(const Index& index) {
  auto r = schema::NewRegistry("collector", "Collect", true);
  // The map iterates in identifier order, so entries are registered sorted by identifier, not in
  // the order of the table above.
  for (const auto& [id, c] : index) {
    r->Register(id, c.Description, c.ExcludedByDefault, c.RequiredByDefault, c.ValidForPreinstall, c.Opts);
  }
  return r;
}

const util::StringSet& DatabasesToSkip() {
  static const util::StringSet set = util::NewStringSet({"information_schema", "dravin", "sharding", "cluster"});
  return set;
}

const std::string& DatabasesToSkipSQL() {
  static const std::string sql = [] {
    std::string out = "(";
    for (const auto& name : DatabasesToSkip().Elements().value_or(std::vector<std::string>{})) {
      // A length above 1 means a name already follows the bracket, so names a and b give
      // ('a','b'). Names are quoted without escaping and must not contain a single quote.
      if (out.size() > 1) out += ",";
      out += "'" + name + "'";
    }
    return out + ")";
  }();
  return sql;
}

Result<std::string> readFile(const schema::FileInfo& file) {
  // A recorded error wins even when a body is present as well.
  if (!file.Err.empty()) return Fail(Error(file.Err));
  if (file.Body) return ReadBody(*file.Body);
  return Fail(Error("missing file contents"));
}

// Walks from the outermost error to its root cause, skipping empty messages, then prints in
// reverse: "open failed" caused by "permission denied" gives "permission denied" on the first line
// and "open failed" on the second.
std::string FormatErrorChain(const Error& err) {
  std::vector<std::string> messages;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (!e->Message().empty()) messages.push_back(e->Message());
  }
  std::string out;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!out.empty()) out += "\n";
    out += *it;
  }
  return out;
}

Collector CollectionErrors(std::optional<Error> err) {
  Collector c;
  c.ID = ids::CollectionErrors;
  c.Description = "Records errors during report collection";
  // The error is captured by value, so the collector does not depend on the caller's copy. Its
  // text is returned as ordinary output, not as Err, which gives the file "error" a body that
  // readFile can return.
  c.Collect = [err](const Context&, driver::CollectorEnv&, const schema::OptValues&) -> Collected {
    if (!err) return {};
    schema::CollectorOutput out;
    out.AddReader("error", schema::NewBytesBody("error", FormatErrorChain(*err)), nullptr);
    return {std::move(out), std::nullopt};
  };
  return c;
}

// An absent collector and one without files both count as no recorded failure and give an empty
// string. Once files exist, a missing "error" entry is itself an error.
Result<std::string> CollectionErrorsReader(schema::ReportReader& report, const std::string& host) {
  auto has = report.HasCollector(host, ids::CollectionErrors);
  if (!has) return Fail(has.error());
  if (!*has) return std::string();
  auto c = report.Collector(host, ids::CollectionErrors);
  if (!c) return Fail(c.error());
  auto hasFiles = (*c)->HasFiles();
  if (!hasFiles) return Fail(hasFiles.error());
  if (!*hasFiles) return std::string();
  auto files = (*c)->Files();
  if (!files) return Fail(Wrap(files.error(), "failed to read files for collector 'collectionErrors'"));
  for (const auto& f : *files) {
    if (f.Path != "error") continue;
    auto text = readFile(f);
    if (!text) return Fail(Wrap(text.error(), "failed to read file 'error' from collector 'collectionErrors'"));
    return text;
  }
  return Fail(Error("missing file 'error' from collector 'collectionErrors'"));
}

}  // namespace rigkit::report::collectors
