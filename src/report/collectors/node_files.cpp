/*
 * Collects files that belong to single database nodes, such as log tails, configuration, stacks
 * and the plan cache, and hands stored ones back keyed by node ID. On the way in, nodePaths asks
 * dravinctl for every node's directory or file, nodePrefix builds the stored name, and the
 * collector's JSON data maps that name to the node's DravinID. On the way out, readStored loads
 * map and files, and the readers join them on the name. Collectors and readers must therefore
 * agree on how names are built.
 */
#include "report/collectors/node_files.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "dravin/property/property.h"
#include "report/driver/collector_env.h"
#include "io/secret_mask.h"
#include "report/schema/report_reader.h"
#include "util/file_system.h"
#include "util/path.h"
#include "util/read_from_end.h"
#include "util/regular_file.h"
#include "util/text.h"

namespace rigkit::report::collectors {
namespace {

using dravin::property::Property;

// Reads decimal digits, then an optional unit counted in powers of 1024: "10mb" gives 10 * 1024 *
// 1024 = 10485760. There are no signs or fractions; "1.5gb" stops at the dot, leaves ".5gb" as its
// unit and is refused.
Result<std::uint64_t> parseByteSize(std::string_view text) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("invalid byte size \"{}\": {}", text, why)); };
  std::size_t i = 0;
  std::uint64_t count = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Both steps are checked, since a wrapped count would pass as a small size.
    // 18446744073709551616, one above the largest 64-bit value, fails at its last digit.
    if (__builtin_mul_overflow(count, 10u, &count) || __builtin_add_overflow(count, unsigned(text[i] - '0'), &count)) {
      return fail("value out of range");
    }
    ++i;
  }
  // Must come before the test for missing digits, which would refuse an empty text instead of
  // reading it as 0.
  if (text.empty()) return std::uint64_t{0};
  if (i == 0) return fail("invalid syntax");
  const std::string unit = util::TrimSpace(text.substr(i));
  // Compared before lower-casing, which would turn "Mb" into "mb" and accept it as megabytes. "mb"
  // and "MB" both pass.
  for (const char* bits : {"Kb", "Mb", "Gb", "Tb", "Pb", "Eb"}) {
    if (unit == bits) return fail("unit with capital unit prefix and lower case unit (b) - bits, not bytes ");
  }
  std::string lower = unit;
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Unit {
    std::vector<const char*> names;
    int power;
  };
  static const Unit units[] = {
      {{"", "b", "byte"}, 0},
      {{"k", "kb", "kilo", "kilobyte", "kilobytes"}, 1},
      {{"m", "mb", "mega", "megabyte", "megabytes"}, 2},
      {{"g", "gb", "giga", "gigabyte", "gigabytes"}, 3},
      {{"t", "tb", "tera", "terabyte", "terabytes"}, 4},
      {{"p", "pb", "peta", "petabyte", "petabytes"}, 5},
      {{"e", "eb"}, 6},
  };
  for (const auto& u : units) {
    if (std::find(u.names.begin(), u.names.end(), lower) == u.names.end()) continue;
    std::uint64_t bytes = count;
    // Multiplying one step at a time lets the check catch the overflow: "15eb" fits into 64 bits,
    // "16eb" would be 2^64 and is refused.
    for (int p = 0; p < u.power; ++p) {
      if (__builtin_mul_overflow(bytes, 1024u, &bytes)) return fail("value out of range");
    }
    return bytes;
  }
  return fail("invalid syntax");
}

// Gives "<Role>-3306-0123456789" for a node on port 3306. The result serves as a file name, a
// directory name and a key of the data map, so two nodes of a host must not share it; the port and
// the ID part keep them apart.
std::string nodePrefix(const dravinctl::outputv1::Node& n) {
  return fmt::format("{}-{}-{}", n.Role.String(), n.Port, n.DravinID.substr(0, 10));
}

Collected withData(schema::CollectorOutput out, const nlohmann::ordered_json& data) {
  out.Data = data;
  return {std::move(out), std::nullopt};
}

// Each node with the directory or path dravinctl gives for `property`.
struct NodePath {
  dravinctl::outputv1::Node node;
  std::string path;
};

// Describes the nodes one by one, and a single failure discards the whole list, so a collector
// built on it covers all listed nodes or fails.
Result<std::vector<NodePath>> nodePaths(const Context& ctx, driver::CollectorEnv& env, Property property) {
  if (!env.Ctl) return Fail(Error("no dravinctl client for this host"));
  auto nodes = env.Ctl->ListNodes(ctx);
  if (!nodes) return Fail(nodes.error());
  std::vector<NodePath> out;
  for (const auto& n : *nodes) {
    dravinctl::client::DescribeNodeArgs args;
    args.DravinID = n.DravinID;
    args.PropertyWrapper.Name = property;
    auto d = env.Ctl->DescribeNode(ctx, args);
    if (!d) return Fail(d.error());
    std::string path;
    switch (property) {
      case Property::Tracelogsdir: path = d->Tracelogsdir; break;
      case Property::Datadir: path = d->Datadir; break;
      case Property::Plancachedir: path = d->Plancachedir; break;
      // Any property without a case of its own ends up with the DravinConfig path, so a new
      // property needs a case here as well as at its caller.
      default: path = d->DravinConfig; break;
    }
    out.push_back({n, std::move(path)});
  }
  return out;
}

// Takes at most the limit's bytes from the end of each node's log. The limit is parsed first, so a
// bad size fails before any node is asked. Apart from a descriptor shortage, an unreadable log
// does not end the step; it becomes an entry with an empty body and the error.
Collected collectLogTail(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts,
                         const std::string& option, const std::string& fileName) {
  auto it = opts.find(option);
  // The same default as in sizeOption, used when the option is absent from opts; change both
  // together.
  auto limit = parseByteSize(it == opts.end() ? "10mb" : it->second);
  if (!limit) return FailedStep(limit.error());
  auto nodes = nodePaths(ctx, env, Property::Tracelogsdir);
  if (!nodes) return FailedStep(nodes.error());
  schema::CollectorOutput out;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  for (const auto& [node, dir] : *nodes) {
    const std::string source = util::JoinPath(dir, fileName);
    const std::string path = nodePrefix(node) + "_" + fileName;
    bool cut = false;
    auto tail = util::ReadFromEnd(*env.Fs, source, *limit, &cut);
    // As for every file of the report: out of descriptors, the step fails.
    if (!tail && util::IsDescriptorShortage(tail.error())) return FailedStep(tail.error());
    std::string body;
    if (tail) {
      // The size is the limit's own measure; compared without sign, so a
      // limit below 1 KiB never adds the line.
      if (tail->size() > *limit - 1024) body = fmt::format("...LOG TRUNCATED TO LAST {}...\n", HumanSize(*limit));
      // The command log holds the statements the nodes ran, the suite's
      // BACKUP statements with their cloud keys among them, written over
      // as many lines as their senders wrote them.
      // A tail cut from a longer log may begin inside an entry, after the
      // keyword that makes the literal there a secret: it keeps only whole
      // entries. A tail in which no entry begins is all one entry whose
      // beginning was cut away, and keeps nothing.
      std::string_view whole = *tail;
      // `whole` is a view into the tail's buffer, so trimming copies nothing, but the tail has to
      // stay alive until masking is done. The trimming comes first, so that the masker starts at
      // the beginning of an entry.
      if (cut) whole.remove_prefix(io::FirstLogEntry(whole));
      // Appended rather than assigned, because the truncation line may already stand in body.
      body += io::MaskSecrets(whole, io::MaskMode::Log);
    }
    out.AddReaderWithSource(source, path, schema::NewBytesBody(path, body), tail ? nullptr : &tail.error());
    // Written for failed reads too, so a reader can still tell which node the error belongs to.
    data[path] = node.DravinID;
  }
  return withData(std::move(out), data);
}

Collected collectDravinConfig(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  auto nodes = nodePaths(ctx, env, Property::DravinConfig);
  if (!nodes) return FailedStep(nodes.error());
  schema::CollectorOutput out;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  for (const auto& [node, file] : *nodes) {
    const std::string path = nodePrefix(node) + ".cnf";
    // In contrast to the log tails, one configuration file that cannot be added fails the step for
    // all nodes.
    if (auto s = out.AddFile(*env.Fs, file, path); !s) return FailedStep(s.error());
    data[path] = node.DravinID;
  }
  return withData(std::move(out), data);
}

Collected collectNumaConfig(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  auto nodes = nodePaths(ctx, env, Property::Datadir);
  if (!nodes) return FailedStep(nodes.error());
  schema::CollectorOutput out;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  for (const auto& [node, dir] : *nodes) {
    const std::string path = nodePrefix(node) + "-numactl.cnf";
    if (auto s = out.AddFile(*env.Fs, util::JoinPath(dir, "numactl.cnf"), path); !s) return FailedStep(s.error());
    data[path] = node.DravinID;
  }
  return withData(std::move(out), data);
}

// A node can have many stack files, so they are stored below a directory named after its prefix,
// and the map holds that prefix instead of single paths. DravinStacksReader relies on this when it
// looks up a file's directory.
Collected collectStacks(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  auto nodes = nodePaths(ctx, env, Property::Datadir);
  if (!nodes) return FailedStep(nodes.error());
  schema::CollectorOutput out;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  for (const auto& [node, dir] : *nodes) {
    const std::string prefix = nodePrefix(node);
    auto matches = env.Fs->Glob(util::JoinPath(dir, "*.stack"));
    if (!matches) return FailedStep(matches.error());
    for (const auto& m : *matches) {
      if (auto s = out.AddFile(*env.Fs, m, prefix + "/" + util::BaseName(m)); !s) return FailedStep(s.error());
    }
    // Recorded even when the pattern matched nothing, so the data may name nodes while no file is
    // stored; this is why the reader lets files be missing.
    data[prefix] = node.DravinID;
  }
  return withData(std::move(out), data);
}

Collected collectPlancache(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues&) {
  auto nodes = nodePaths(ctx, env, Property::Plancachedir);
  if (!nodes) return FailedStep(nodes.error());
  schema::CollectorOutput out;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  for (const auto& [node, dir] : *nodes) {
    const std::string prefix = nodePrefix(node);
    // The directory's tree is kept below the node's prefix, so equally named files of two nodes do
    // not collide.
    if (auto s = out.AddAllFilesRecursive(*env.Fs, dir, prefix); !s) return FailedStep(s.error());
    data[prefix] = node.DravinID;
  }
  return withData(std::move(out), data);
}

schema::Opt sizeOption(const char* name, const char* what, Result<std::uint64_t> (*parse)(std::string_view)) {
  schema::Opt o;
  o.Name = name;
  o.Help = fmt::format("The maximum amount of bytes to collect from the tail of each {}. E.g. 30MB, 1gb, 100000", what);
  o.Default = "10mb";
  // Only checks the text and drops the number; collectLogTail parses the value again when it runs.
  // The parser is captured as a plain function pointer, so nothing has to outlive this call.
  o.Validate = [parse](std::string_view v) -> Status {
    auto n = parse(v);
    if (!n) return Fail(n.error());
    return Ok();
  };
  return o;
}

// Report path (or node prefix) -> DravinID, and the stored files.
struct Stored {
  std::map<std::string, std::string> ids;
  std::vector<schema::FileInfo> files;
  // Becomes false only when the caller allowed missing files and the collector has none; `files`
  // is empty then.
  bool hasFiles = true;
};

Result<Stored> readStored(schema::ReportReader& report, const std::string& host, const std::string& id,
                          bool filesMayBeMissing) {
  auto c = report.Collector(host, id);
  if (!c) return Fail(c.error());
  Stored s;
  if (auto st = schema::UnmarshalInto(**c, s.ids); !st) return Fail(st.error());
  // HasFiles is asked before Files so that a collector without files gives a normal result here.
  // With the flag off, whatever Files reports is passed on.
  if (filesMayBeMissing) {
    auto has = (*c)->HasFiles();
    if (!has) return Fail(has.error());
    if (!*has) {
      s.hasFiles = false;
      return s;
    }
  }
  auto files = (*c)->Files();
  if (!files) return Fail(files.error());
  s.files = std::move(*files);
  return s;
}

// Suits collectors that store one file per node, because a second file for the same ID replaces
// the first. A file whose path is not in the map goes under the empty key instead of being
// dropped.
Result<std::map<std::string, schema::FileInfo>> filesByNode(schema::ReportReader& report, const std::string& host,
                                                            const std::string& id) {
  auto s = readStored(report, host, id, false);
  if (!s) return Fail(s.error());
  std::map<std::string, schema::FileInfo> out;
  for (auto& f : s->files) {
    auto it = s->ids.find(f.Path);
    out[it == s->ids.end() ? std::string() : it->second] = std::move(f);
  }
  return out;
}

}  // namespace

// Both size options share one parser, so a change to its units or limits affects the command log
// and the tracelog alike.
Result<std::uint64_t> parseCommandLogSize(std::string_view text) { return parseByteSize(text); }
Result<std::uint64_t> parseTracelogSize(std::string_view text) { return parseByteSize(text); }

std::string HumanSize(std::uint64_t bytes) {
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  for (int p = 6; p >= 1; --p) {
    const double scale = static_cast<double>(std::uint64_t{1} << (10 * p));
    // The comparison is strict, so an exact unit stays in the next smaller one: 1048576 gives
    // "1024.0 KB" and 1024 gives "1024 B", while 10485760 gives "10.0 MB".
    if (static_cast<double>(bytes) > scale) return fmt::format("{:.1f} {}", static_cast<double>(bytes) / scale, units[p - 1]);
  }
  return fmt::format("{} B", bytes);
}

std::vector<Collector> NodeFileCollectors() {
  // Makes a collector function for one log file. The lambda keeps bare pointers, which is sound
  // for the string literals passed below but would not be for temporary strings. The option name
  // stands twice in each log row; if the two differed, the lookup in opts would miss and the
  // default size would apply unnoticed.
  auto logs = [](const char* option, const char* file) {
    return [option, file](const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts) {
      return collectLogTail(ctx, env, opts, option, file);
    };
  };
  return {
      {ids::DravinCommandLogs, "Collects the command logs from each Dravin node", false, false, false,
       {sizeOption("commandLogSize", "command log", parseCommandLogSize)}, logs("commandLogSize", "command.log")},
      {ids::DravinConfig, "Collects the `dravin.cnf` from each Dravin node", false, false, false, {}, collectDravinConfig},
      {ids::DravinNumaConfig, "Collects the numa configuration files from each Dravin node", false, false, false, {},
       collectNumaConfig},
      {ids::DravinPlancache, "Copies the plancache directory from each Dravin node", true, false, false, {},
       collectPlancache},
      {ids::DravinStacks, "Collects stack files from each Dravin node", false, false, false, {}, collectStacks},
      {ids::DravinTracelogs, "Collects the tracelogs from each Dravin node", false, false, false,
       {sizeOption("tracelogSize", "tracelog", parseTracelogSize)}, logs("tracelogSize", "dravin.log")},
  };
}

Result<std::map<std::string, schema::FileInfo>> DravinNumaConfigReader(schema::ReportReader& report,
                                                                       const std::string& host) {
  return filesByNode(report, host, ids::DravinNumaConfig);
}

Result<std::map<std::string, schema::FileInfo>> DravinTracelogsReader(schema::ReportReader& report,
                                                                      const std::string& host) {
  return filesByNode(report, host, ids::DravinTracelogs);
}

// Returns a list per node, since one node can have several stacks. For "<prefix>/a.stack" the
// directory part "<prefix>" is the key into the ID map.
Result<std::map<std::string, std::vector<schema::FileInfo>>> DravinStacksReader(schema::ReportReader& report,
                                                                                const std::string& host) {
  auto s = readStored(report, host, ids::DravinStacks, true);
  if (!s) return Fail(s.error());
  std::map<std::string, std::vector<schema::FileInfo>> out;
  // No stored stacks is a normal outcome and gives an empty map. When other nodes do have stacks,
  // a node without any simply has no key.
  if (!s->hasFiles) return out;
  for (auto& f : s->files) {
    auto it = s->ids.find(util::DirName(f.Path));
    out[it == s->ids.end() ? std::string() : it->second].push_back(std::move(f));
  }
  return out;
}

}  // namespace rigkit::report::collectors
