/*
 * Checks the collectors that gather files from the directories of a host's database nodes, and the
 * size parser and tail reader they depend on. A simulated dravinctl lists the nodes, the collector
 * reads each node's files through the environment's file system, and every entry is named after
 * role, port and the first ten characters of the node's ID. Data maps those names to full IDs, by
 * which the readers group the entries once StoreAndOpen has written and reopened the report. Nodes
 * have to be in the simulator before Collect is called. NodeFiles keeps directories in memory,
 * while tests of FIFOs, links and large files use real ones.
 */
#include "report/collectors/node_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>

#include "collect_helpers.h"
#include "report/collectors/body.h"
#include "util/path.h"
#include "util/read_from_end.h"
#include "support/scratch_dir.h"
#include "world.h"

namespace rigkit::report::collectors {
namespace {

using testhelp::BodyText;
using testhelp::FilePaths;
using testhelp::LocalEnv;
using testhelp::SimHost;
using testhelp::StoreAndOpen;

// Success gives an empty string, so a table can hold the expected error as plain text and leave it
// empty for a case that works.
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "" : r.error().What();
}

TEST(ByteSizeTest, HumanAndOptionValues) {
  // A unit is taken only when the size is above it, not when equal: 1024 is still "1024 B" and
  // 1025 is "1.0 KB". For the same reason 1 << 30 prints as "1024.0 MB".
  EXPECT_EQ(HumanSize(10ULL << 20), "10.0 MB");
  EXPECT_EQ(HumanSize(1ULL << 30), "1024.0 MB");
  EXPECT_EQ(HumanSize(1024), "1024 B");
  EXPECT_EQ(HumanSize(1025), "1.0 KB");
  EXPECT_EQ(HumanSize(3ULL << 40), "3.0 TB");
  EXPECT_EQ(HumanSize(0), "0 B");
  // Units are powers of 1024 in either case, except that a capital prefix with a small b means
  // bits and is refused. An empty text is 0. 15EB still fits in 64 bits, while 16EB is 2 to the
  // power 64 and is out of range.
  struct Case {
    std::string text;
    std::uint64_t want;
    std::string err;
  } cases[] = {
      {"30MB", 30ULL << 20, ""},
      {"1gb", 1ULL << 30, ""},
      {"100000", 100000, ""},
      {"10 MB", 10ULL << 20, ""},
      {"10mb", 10ULL << 20, ""},
      {"2 Kilobytes", 2048, ""},
      {"", 0, ""},
      {"15EB", 15ULL << 60, ""},
      {"10Mb", 0, "invalid byte size \"10Mb\": unit with capital unit prefix and lower case unit (b) - bits, not bytes "},
      {"1.5gb", 0, "invalid byte size \"1.5gb\": invalid syntax"},
      {"bytes", 0, "invalid byte size \"bytes\": invalid syntax"},
      {"10 bytes", 0, "invalid byte size \"10 bytes\": invalid syntax"},
      {"16EB", 0, "invalid byte size \"16EB\": value out of range"},
      {"99999999999999999999", 0, "invalid byte size \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseTracelogSize(c.text);
    EXPECT_EQ(errorOf(got), c.err);
    // The value is looked at only when parsing worked; a failed case is settled by its error text.
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
    // The command log's parser has to accept and refuse the same texts with the same words.
    EXPECT_EQ(errorOf(parseCommandLogSize(c.text)), c.err);
  }
}

TEST(ReadFromEndTest, Table) {
  util::MemFileSystem fs;
  // With "aaaa\nbb\ncc\n" and 5 bytes, the window is "b\ncc\n"; it starts inside a line, so all up
  // to its first line feed is dropped and "cc\n" is left. With "aa\nbb\n" and 3 bytes, the byte
  // before the window is a line feed, so nothing is dropped.
  struct Case {
    std::string name, text;
    std::uint64_t n;
    std::string want;
  } cases[] = {
      {"shorter than the limit", "a\nb\n", 100, "a\nb\n"},
      {"exactly the limit", "a\nb\n", 4, "a\nb\n"},
      {"the byte before the window ends a line", "aa\nbb\n", 3, "bb\n"},
      {"the partial line is skipped", "aaaa\nbb\ncc\n", 5, "cc\n"},
      {"one line fills the window", "aaaaaaaaaa\n", 5, ""},
      {"no line feed at all", "aaaaaaaaaa", 5, ""},
      {"a limit of 0", "abc\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so the path says nothing about the case.
    ASSERT_TRUE(fs.WriteFile("/log", c.text, 0644));
    auto got = util::ReadFromEnd(fs, "/log", c.n);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
  // A file that is not there is an error, unlike an empty result, which is a valid tail.
  EXPECT_EQ(errorOf(util::ReadFromEnd(fs, "/missing", 10)), "open /missing: no such file or directory");
}

// A log directory is the database user's: a FIFO planted at a log's name
// must not hold the tail's open, and a link must not lead it to another
// file. Each fails naming the file.
TEST(ReadFromEndTest, OnlyARegularFileIsReadAndNothingWaitsOnAFIFO) {
  // FIFOs and links have to be real here, so this test uses the operating system's files instead
  // of a tree in memory.
  rigkit::testing::ScratchDir dir;
  std::ofstream(dir.Path("secret")) << "root's own\n";
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  // The link leads to a readable regular file, so a refusal can only be about the link itself.
  std::filesystem::create_symlink(dir.Path("secret"), dir.Path("link"));
  struct Case {
    const char* name;
    std::string path, err;
  } cases[] = {
      {"a FIFO", dir.Path("fifo"), "open " + dir.Path("fifo") + ": not a regular file"},
      {"a link", dir.Path("link"), "open " + dir.Path("link") + ": " + std::strerror(ELOOP)},
      {"a directory", dir.Dir(), "open " + dir.Dir() + ": not a regular file"},
  };
  util::OsFileSystem fs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(util::ReadFromEnd(fs, c.path, 10)), c.err);
  }
}

// A file system in memory whose opens of one path fail with a chosen errno.
class RefusingMemFs final : public util::FileSystem {
 public:
  // Keeps a reference to the inner file system, which has to outlive this one. The errno is chosen
  // by the case.
  RefusingMemFs(util::MemFileSystem& inner, std::string path, int err)
      : inner_(inner), path_(std::move(path)), err_(err) {}
  Result<util::FileInfo> Stat(const std::string& p) override { return inner_.Stat(p); }
  Result<util::FileInfo> Lstat(const std::string& p) override { return inner_.Lstat(p); }
  Result<std::unique_ptr<util::File>> OpenFile(const std::string& p, int flags, mode_t perm) override {
    // Only the open fails. Stat and Lstat still describe the file, so a caller that looks first
    // meets the error at the open.
    if (p == path_) return Fail(util::PathError("open", p, err_));
    return inner_.OpenFile(p, flags, perm);
  }
  Status Mkdir(const std::string& p, mode_t perm) override { return inner_.Mkdir(p, perm); }
  Status MkdirAll(const std::string& p, mode_t perm) override { return inner_.MkdirAll(p, perm); }
  Status Remove(const std::string& p) override { return inner_.Remove(p); }
  Status RemoveAll(const std::string& p) override { return inner_.RemoveAll(p); }
  Status Rename(const std::string& from, const std::string& to) override { return inner_.Rename(from, to); }
  Status Chmod(const std::string& p, mode_t perm) override { return inner_.Chmod(p, perm); }
  Status Chown(const std::string& p, std::uint32_t uid, std::uint32_t gid) override { return inner_.Chown(p, uid, gid); }
  Result<std::vector<util::FileInfo>> ReadDir(const std::string& p) override { return inner_.ReadDir(p); }

 private:
  util::MemFileSystem& inner_;
  std::string path_;
  int err_;
};

// Two nodes of the simulator whose directories are made in a file system
// in memory.
struct NodeFiles {
  // The nodes are added without being laid out on disk. Their paths are read back from the
  // simulator and the directories are then made in memory at those same paths.
  NodeFiles() {
    master = *sim.world->AddNode("h1", {.role = "Master", .port = 3306});
    leaf = *sim.world->AddNode("h1", {.role = "Leaf", .port = 3307});
    auto w = sim.world->Read();
    EXPECT_TRUE(w);
    for (const auto& n : w->hosts["h1"].nodes) nodes[n.dravinId] = n;
    for (const auto& [id, n] : nodes) {
      // The directory of the configuration file is not among these, so a test that needs that file
      // makes the directory itself.
      for (const auto* d : {&n.datadir, &n.tracelogsdir, &n.plancachedir}) EXPECT_TRUE(fs.MkdirAll(*d, 0755));
    }
    // The environment refers to the fs member of this very object, so a NodeFiles has to stay
    // where it was built for as long as env is used.
    env = LocalEnv(fs);
    env.Ctl = sim.Client(testing::DravinctlSimPath());
  }
  // Builds the name the collectors are expected to give a node: Master, 3306 and an ID starting
  // ABCDEF0123456 give Master-3306-ABCDEF0123.
  std::string prefix(const std::string& role, int port, const std::string& id) {
    return role + "-" + std::to_string(port) + "-" + id.substr(0, 10);
  }
  SimHost sim;
  util::MemFileSystem fs;
  driver::CollectorEnv env;
  std::string master, leaf;
  // Keyed by full node ID, to look up the directories of master and leaf.
  std::map<std::string, testing::sim::Node> nodes;
};

// Gives the catalogue's own entry by reference. An unknown ID throws instead of adding an empty
// row.
const Collector& row(const std::string& id) { return CollectorIndex().at(id); }

TEST(NodeFileCollectorsTest, LogTails) {
  NodeFiles h;
  const auto& m = h.nodes[h.master];
  const std::string secret = "BACKUP DATABASE db TO S3 'b/p' CREDENTIALS '{\"aws_secret_access_key\":\"S3CR3T\"}'\n";
  ASSERT_TRUE(h.fs.WriteFile(m.tracelogsdir + "/command.log", "query 1\n" + secret, 0644));
  // Two lines of 1 KiB, the second an entry of its own.
  const std::string tracelog = std::string(1024, 'x').replace(99, 1, "\n").replace(100, 11, "2026-12-17 ");
  // The first line takes bytes 0 to 99 with its line feed. The second runs from byte 100 to the
  // end, 924 bytes, and has no line feed of its own.
  ASSERT_TRUE(h.fs.WriteFile(m.tracelogsdir + "/dravin.log", tracelog, 0644));
  auto got = row("dravinCommandLogs").Collect(Context::Background(), h.env, {{"commandLogSize", "10mb"}});
  ASSERT_FALSE(got.Err) << got.Err->What();
  const std::string mp = h.prefix("Master", 3306, h.master), lp = h.prefix("Leaf", 3307, h.leaf);
  EXPECT_EQ(FilePaths(got), (std::vector<std::string>{mp + "_command.log", lp + "_command.log"}));
  // Data links each entry's name to the full node ID, which the shortened name alone could not
  // give back.
  EXPECT_EQ(got.Output->Data->dump(),
            nlohmann::ordered_json({{mp + "_command.log", h.master}, {lp + "_command.log", h.leaf}}).dump());
  const auto& first = got.Output->Files[0];
  EXPECT_EQ(first.SourcePath, m.tracelogsdir + "/command.log");
  // The whole literal is replaced, key names included, while its quotes and the rest of the
  // statement stay.
  EXPECT_EQ(BodyText(first), "query 1\nBACKUP DATABASE db TO S3 'b/p' CREDENTIALS '*****'\n");
  // The leaf has no command log: its entry keeps the open failure, with
  // an empty body, and its Data entry stays.
  const auto& second = got.Output->Files[1];
  EXPECT_EQ(second.Err, "open " + h.nodes[h.leaf].tracelogsdir + "/command.log: no such file or directory");
  EXPECT_EQ(BodyText(second), "");

  // A log of exactly the limit gets the banner all the same; a limit below
  // 1 KiB never does; one line filling the window leaves an empty tail.
  struct Case {
    std::string limit, want;
  } cases[] = {
      {"1kb", "...LOG TRUNCATED TO LAST 1024 B...\n" + tracelog},
      {"1000", tracelog.substr(100)},
      {"900", ""},
  };
  // The log is 1024 bytes. A limit of 1000 starts the window at byte 24, and the cut moves to byte
  // 100, after the first line feed. A limit of 900 starts at byte 124, where no line feed follows,
  // so nothing is left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto t = row("dravinTracelogs").Collect(Context::Background(), h.env, {{"tracelogSize", c.limit}});
    ASSERT_FALSE(t.Err);
    EXPECT_EQ(t.Output->Files[0].Path, mp + "_dravin.log");
    EXPECT_EQ(BodyText(t.Output->Files[0]), c.want);
  }
  // A size that does not parse fails the collector before there is any output, instead of being
  // recorded for each node.
  auto bad = row("dravinTracelogs").Collect(Context::Background(), h.env, {{"tracelogSize", "10Mb"}});
  ASSERT_TRUE(bad.Err);
  EXPECT_FALSE(bad.Output);

  util::MemFileSystem store;
  auto t = row("dravinTracelogs").Collect(Context::Background(), h.env, {{"tracelogSize", "10mb"}});
  auto r = StoreAndOpen(store, {{"dravinTracelogs", t}});
  auto byNode = DravinTracelogsReader(*r, "h");
  ASSERT_TRUE(byNode) << byNode.error().What();
  // The leaf has no trace log, yet it is in the map, because its failed entry is stored like any
  // other.
  ASSERT_EQ(byNode->size(), 2u);
  // Under a limit far above its length the log comes back whole and without a banner.
  EXPECT_EQ(*ReadBody(*byNode->at(h.master).Body), tracelog);
}

// A log that cannot be opened for want of descriptors fails the step, as
// any file of the report does; a log that is missing or may not be read
// stays that node's entry.
TEST(NodeFileCollectorsTest, ALogTailWithoutDescriptorsFailsTheStep) {
  NodeFiles h;
  // The refused log is the leaf's, the second to be read, so the master's log has already been
  // collected when the open fails.
  const std::string log = h.nodes[h.leaf].tracelogsdir + "/dravin.log";
  ASSERT_TRUE(h.fs.WriteFile(h.nodes[h.master].tracelogsdir + "/dravin.log", "kept\n", 0644));
  ASSERT_TRUE(h.fs.WriteFile(log, "refused\n", 0644));
  struct Case {
    const char* name;
    int err;
    // A text in failed means the whole step has to end with it; otherwise the step succeeds and
    // entryErr is the error of the leaf's entry.
    std::string failed, entryErr;
  } cases[] = {
      {"a log that may not be read", EACCES, "", "open " + log + ": permission denied"},
      {"the process out of descriptors", EMFILE, "open " + log + ": Too many open files", ""},
      {"the system out of descriptors", ENFILE, "open " + log + ": Too many open files in system", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingMemFs fs(h.fs, log, c.err);
    // A copy, so that replacing its file system leaves the shared environment as it was for the
    // next case.
    driver::CollectorEnv env = h.env;
    env.Fs = &fs;
    auto got = row("dravinTracelogs").Collect(Context::Background(), env, {{"tracelogSize", "10mb"}});
    if (c.failed.empty()) {
      ASSERT_FALSE(got.Err) << got.Err->What();
      // The master's log is still collected next to the leaf's failed entry.
      ASSERT_EQ(got.Output->Files.size(), 2u);
      EXPECT_EQ(got.Output->Files[1].Err, c.entryErr);
    } else {
      ASSERT_TRUE(got.Err) << "the step went on";
      EXPECT_EQ(got.Err->What(), c.failed);
      // Nothing of the master's log is handed over either: a failed step has no partial output.
      EXPECT_FALSE(got.Output);
    }
  }
}

TEST(NodeFileCollectorsTest, ConfigNumaStacksAndPlancache) {
  NodeFiles h;
  const auto& m = h.nodes[h.master];
  const std::string mp = h.prefix("Master", 3306, h.master), lp = h.prefix("Leaf", 3307, h.leaf);
  // The constructor does not make this directory. The leaf gets neither a configuration nor a
  // numactl file.
  ASSERT_TRUE(h.fs.MkdirAll(util::DirName(m.dravinConfig), 0755));
  ASSERT_TRUE(h.fs.WriteFile(m.dravinConfig, "[server]\nport = 3306\n", 0644));
  ASSERT_TRUE(h.fs.WriteFile(m.datadir + "/numactl.cnf", "--cpunodebind=0 --membind=0\n", 0644));
  auto cnf = row("dravinConfig").Collect(Context::Background(), h.env, {});
  ASSERT_FALSE(cnf.Err);
  // Both nodes have an entry although only the master's file exists.
  EXPECT_EQ(FilePaths(cnf), (std::vector<std::string>{mp + ".cnf", lp + ".cnf"}));
  EXPECT_EQ(cnf.Output->Files[0].SourcePath, m.dravinConfig);
  auto numa = row("dravinNumaConfig").Collect(Context::Background(), h.env, {});
  ASSERT_FALSE(numa.Err);
  EXPECT_EQ(FilePaths(numa), (std::vector<std::string>{mp + "-numactl.cnf", lp + "-numactl.cnf"}));
  // The leaf's entry carries the reason its file could not be read.
  EXPECT_NE(numa.Output->Files[1].Err, "");

  // No stack files: every node prefix in Data, no files, and the reader
  // gives no map.
  util::MemFileSystem store;
  auto none = row("dravinStacks").Collect(Context::Background(), h.env, {});
  ASSERT_FALSE(none.Err);
  EXPECT_TRUE(none.Output->Files.empty());
  // For stacks, Data names the nodes by prefix alone, since a node can have several files or none.
  EXPECT_EQ(none.Output->Data->dump(), nlohmann::ordered_json({{mp, h.master}, {lp, h.leaf}}).dump());
  auto r = StoreAndOpen(store, {{"dravinStacks", none}});
  auto noStacks = DravinStacksReader(*r, "h");
  ASSERT_TRUE(noStacks) << noStacks.error().What();
  EXPECT_TRUE(noStacks->empty());

  // Written out of order and next to a file with another ending: the entries expected below are
  // sorted by name and only those ending in .stack are taken.
  ASSERT_TRUE(h.fs.WriteFile(m.datadir + "/b.stack", "frame 1\n", 0644));
  ASSERT_TRUE(h.fs.WriteFile(m.datadir + "/a.stack", "frame 2\n", 0644));
  ASSERT_TRUE(h.fs.WriteFile(m.datadir + "/not-a-stack.txt", "x\n", 0644));
  auto stacks = row("dravinStacks").Collect(Context::Background(), h.env, {});
  EXPECT_EQ(FilePaths(stacks), (std::vector<std::string>{mp + "/a.stack", mp + "/b.stack"}));
  // The earlier report is dropped and the new outcome is stored and opened in its place.
  r = StoreAndOpen(store, {{"dravinStacks", stacks}});
  auto byNode = DravinStacksReader(*r, "h");
  ASSERT_TRUE(byNode);
  // Both stacks are gathered in one list under their node's ID.
  EXPECT_EQ(byNode->at(h.master).size(), 2u);

  // The plan cache is walked; a node without the directory fails it all.
  ASSERT_TRUE(h.fs.MkdirAll(m.plancachedir + "/sub", 0755));
  // The file lies one level down, and its entry keeps that part of the path after the node's
  // prefix.
  ASSERT_TRUE(h.fs.WriteFile(m.plancachedir + "/sub/q1", "plan\n", 0644));
  auto plans = row("dravinPlancache").Collect(Context::Background(), h.env, {});
  ASSERT_FALSE(plans.Err);
  // The leaf's plan cache is empty at this point, which adds no entry and is no failure.
  EXPECT_EQ(FilePaths(plans), std::vector<std::string>{mp + "/sub/q1"});
  // Here a directory that is gone fails the collector, whereas an absent log or configuration file
  // is only an error in its entry.
  ASSERT_TRUE(h.fs.RemoveAll(h.nodes[h.leaf].plancachedir));
  auto missing = row("dravinPlancache").Collect(Context::Background(), h.env, {});
  ASSERT_TRUE(missing.Err);
  EXPECT_FALSE(missing.Output);
  EXPECT_TRUE(row("dravinPlancache").ExcludedByDefault);
}

TEST(NodeFileCollectorsTest, AHostWithoutNodes) {
  SimHost sim;
  util::MemFileSystem fs, store;
  auto env = LocalEnv(fs);
  env.Ctl = sim.Client(testing::DravinctlSimPath());
  std::map<std::string, Collected> outcomes;
  for (const char* id : {"dravinCommandLogs", "dravinTracelogs", "dravinConfig", "dravinNumaConfig"}) {
    // Both size options go to each collector, so one call serves the whole list.
    auto got = row(id).Collect(Context::Background(), env, {{"commandLogSize", "10mb"}, {"tracelogSize", "10mb"}});
    ASSERT_FALSE(got.Err) << id;
    // Data is an empty object and not absent, even with no node to describe.
    EXPECT_EQ(got.Output->Data->dump(), "{}");
    EXPECT_TRUE(got.Output->Files.empty());
    outcomes[id] = got;
  }
  auto r = StoreAndOpen(store, outcomes);
  // With no entries there is no stored list of files, so these readers report it as not found. The
  // stacks reader gives an empty map in that situation.
  EXPECT_EQ(errorOf(DravinTracelogsReader(*r, "h")), "/report/h/dravinTracelogs.files.json not found");
  EXPECT_EQ(errorOf(DravinNumaConfigReader(*r, "h")), "/report/h/dravinNumaConfig.files.json not found");
  // A failed node listing fails the collector.
  env.Ctl = sim.Client("/nonexistent/dravinctl");
  // This tells a host without nodes, which succeeds with nothing, from a host whose nodes could
  // not be listed.
  EXPECT_TRUE(row("dravinConfig").Collect(Context::Background(), env, {}).Err);
}

// Entry headers of the trace log (a number and a date) and of the command
// log (a date).
const std::string kTraceEntry1 = "0000000001 2026-12-17 10:00:00.000001   INFO: ";
const std::string kTraceEntry2 = "0000000002 2026-12-17 10:00:01.000002   ERROR: ";
const std::string kCommandEntry1 = "2026-12-17 10:00:00 Q1: ";
const std::string kCommandEntry2 = "2026-12-17 10:00:01 Q2: ";

// What the collector stores of the master's log `file` when it holds `log`.
std::string collectedLog(const std::string& collector, const std::string& file, const std::string& log,
                         const schema::OptValues& opts) {
  // Each call builds its own nodes and tree, so no log of one case is left for the next.
  NodeFiles h;
  const auto& m = h.nodes[h.master];
  // Failures come back as text in place of the log, so the caller's comparison fails and shows the
  // reason.
  if (auto st = h.fs.WriteFile(m.tracelogsdir + "/" + file, log, 0644); !st) return "not written: " + st.error().What();
  auto got = row(collector).Collect(Context::Background(), h.env, opts);
  if (got.Err) return "failed: " + got.Err->What();
  // The master was added first, so its entry is the first one.
  return BodyText(got.Output->Files.at(0));
}

// The statements a log holds are written over as many lines as their
// senders wrote them; each log keeps its secrets out of the tail whatever
// the line breaks, and keeps every other word of every entry.
TEST(NodeFileCollectorsTest, LogTailsMaskStatementsOverSeveralLines) {
  const std::string e1 = kTraceEntry1, e2 = kTraceEntry2, c1 = kCommandEntry1, c2 = kCommandEntry2;
  struct Case {
    const char* name;
    const char* collector;
    std::string file, log, want;
  };
  // Line feeds inside a masked literal go with it, so the first statement ends up on one line; a
  // line feed between the keyword and its literal stays. For the customer key only that one value
  // is masked and the region is kept. An open literal is masked up to the truncation mark, and the
  // quotes of the next entry are read afresh, so 'b' is left alone.
  const Case cases[] = {
      {"credentials over several lines", "dravinCommandLogs", "command.log",
       c1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '{\n  \"aws_access_key_id\":\"AKIA1\",\n"
            "  \"aws_secret_access_key\":\"S3CR3T\"\n}'\n" + c2 + "SELECT 'kept'\n",
       c1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS '*****'\n" + c2 + "SELECT 'kept'\n"},
      {"keyword at the end of its line", "dravinCommandLogs", "command.log",
       c1 + "CREATE PIPELINE p AS LOAD DATA S3 'b' CREDENTIALS\n'{\"aws_secret_access_key\":\"S3CR3T\"}'\nINTO TABLE t\n",
       c1 + "CREATE PIPELINE p AS LOAD DATA S3 'b' CREDENTIALS\n'*****'\nINTO TABLE t\n"},
      {"customer key value on the next line", "dravinTracelogs", "dravin.log",
       e1 + "Query: BACKUP DATABASE db TO S3 \"b\" CONFIG '{\"region\":\"eu\",\"x-amz-server-side-encryption-customer-key\":\n"
            "\"S3CR3T\"}'\n" + e2 + "done\n",
       e1 + "Query: BACKUP DATABASE db TO S3 \"b\" CONFIG '{\"region\":\"eu\",\"x-amz-server-side-encryption-customer-key\":\n"
            "\"*****\"}'\n" + e2 + "done\n"},
      {"a password of a plugin over lines", "dravinCommandLogs", "command.log",
       c1 + "CREATE USER u IDENTIFIED WITH auth_plugin\n  BY 'S3CR3T'\n",
       c1 + "CREATE USER u IDENTIFIED WITH auth_plugin\n  BY '*****'\n"},
      {"a literal left open ends with its entry", "dravinTracelogs", "dravin.log",
       e1 + "Query: SET PASSWORD FOR 'a'@'%' = PASSWORD('S3CR3T (truncated)\n" + e2 + "user 'b' failed\n",
       e1 + "Query: SET PASSWORD FOR 'a'@'%' = PASSWORD('***** (truncated)\n" + e2 + "user 'b' failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is far above the length of these logs, so masking is tested here without any cut.
    EXPECT_EQ(collectedLog(c.collector, c.file, c.log, {{"commandLogSize", "10mb"}, {"tracelogSize", "10mb"}}), c.want);
  }
}

// The last part of a log can begin inside a statement written over several
// lines, after the keyword that makes its literal a secret: the tail keeps
// whole entries only, so nothing of that statement reaches the archive.
TEST(NodeFileCollectorsTest, ATailThatBeginsInsideAnEntryKeepsOnlyWholeEntries) {
  const std::string e1 = kTraceEntry1, e2 = kTraceEntry2, c1 = kCommandEntry1, c2 = kCommandEntry2;
  struct Case {
    const char* name;
    const char* collector;
    const char* option;
    std::string file, cutAway, tail, want;
  };
  // A line start is not enough to begin at: after a cut at a line's end the tail can open with the
  // literal, whose keyword is gone, and nothing would mark it as a secret. A cut inside a literal
  // would also turn the meaning of the quotes around. Only a tail that opens with an entry header,
  // or a log that was not cut, keeps its first line.
  const Case cases[] = {
      {"cut after the keyword", "dravinCommandLogs", "commandLogSize", "command.log",
       c1 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS\n",
       "  '{\"aws_secret_access_key\":\"S3CR3T\"}'\n" + c2 + "SELECT 'kept'\n", c2 + "SELECT 'kept'\n"},
      {"cut inside the literal", "dravinTracelogs", "tracelogSize", "dravin.log",
       e1 + "Query: CREATE USER u IDENTIFIED BY 'pa", "ss''S3CR3T' x\n" + e2 + "done 'q'\n", e2 + "done 'q'\n"},
      {"cut at an entry's start", "dravinCommandLogs", "commandLogSize", "command.log", c1 + "SELECT 1\n",
       c2 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS\n  '{\"k\":\"S3CR3T\"}'\n",
       c2 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS\n  '*****'\n"},
      {"the whole log, as long as the limit", "dravinTracelogs", "tracelogSize", "dravin.log", "",
       e1 + "Query: SELECT 'a'\n" + e2 + "done\n", e1 + "Query: SELECT 'a'\n" + e2 + "done\n"},
      {"cut at a line's end inside an entry", "dravinTracelogs", "tracelogSize", "dravin.log",
       e1 + "Query: BACKUP DATABASE db TO S3 \"b\" CREDENTIALS\n", "'{\"k\":\n\"S3CR3T\"}'\n" + e2 + "done\n", e2 + "done\n"},
      // With no entry begun in the tail, all of it belongs to the entry the
      // cut went through.
      {"cut inside the last entry", "dravinCommandLogs", "commandLogSize", "command.log",
       c1 + "SELECT 1\n" + c2 + "BACKUP DATABASE db TO S3 \"b\" CREDENTIALS\n",
       "  '{\"aws_secret_access_key\":\"S3CR3T\"}'\n", ""},
      {"cut inside the literal of the last entry", "dravinTracelogs", "tracelogSize", "dravin.log",
       e1 + "Query: CREATE USER u IDENTIFIED BY 'pa", "ss\nS3CR3T' x\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is the length of the tail, so the cut falls exactly between cutAway and tail.
    // These limits are below 1 KiB, so no banner is added to the expected text.
    EXPECT_EQ(collectedLog(c.collector, c.file, c.cutAway + c.tail, {{c.option, std::to_string(c.tail.size())}}), c.want);
  }
}

// The simulator lays its nodes out on this machine's file system, as
// create-node does; the collectors read them there and the readers get
// them back from the stored report.
TEST(NodeFileCollectorsTest, OnTheSimulatorsNodeDirectories) {
  SimHost sim;
  util::OsFileSystem fs;
  const std::string master = *sim.world->AddNode("h1", {.role = "Master", .port = 3306, .layOut = true});
  // The second node is made by the program's own command and not by the test's helper, so its
  // files are the ones create-node writes.
  auto created = sim.world->Run("h1", {"--json", "--yes", "create-node", "--no-start", "--port", "3307"});
  ASSERT_TRUE(created);
  ASSERT_EQ(created->exitCode, 0) << created->err;
  // The ID is known only from the command's JSON output.
  const std::string other = nlohmann::json::parse(created->out).at("dravinId");
  auto w = sim.world->Read();
  ASSERT_TRUE(w);
  std::map<std::string, testing::sim::Node> nodes;
  // The world is read after both nodes exist, so the map holds the directories of each.
  for (const auto& n : w->hosts["h1"].nodes) nodes[n.dravinId] = n;
  const auto& m = nodes.at(master);
  {
    // What the suite's own backups leave in the command log.
    std::ofstream log(m.tracelogsdir + "/command.log", std::ios::app);
    // Appended to what the simulator has already written. The stream closes with the enclosing
    // block, so the statement is on disk before the collectors read.
    log << "BACKUP DATABASE db TO S3 \"bucket/path\" CREDENTIALS '{\"aws_access_key_id\":\"AKIA\","
           "\"aws_secret_access_key\":\"S3CR3T\"}'\n";
  }
  // The temporary stream is closed at the end of this statement.
  std::ofstream(m.datadir + "/2026-03-10_12:00:00.dmp.stack") << "#0 dravind::crash()\n";
  auto env = LocalEnv(fs);
  env.Ctl = sim.Client(testing::DravinctlSimPath());
  const schema::OptValues opts = {{"commandLogSize", "10mb"}, {"tracelogSize", "10mb"}};
  std::map<std::string, Collected> outcomes;
  for (const char* id : {"dravinCommandLogs", "dravinTracelogs", "dravinConfig", "dravinNumaConfig", "dravinStacks",
                         "dravinPlancache"}) {
    auto got = row(id).Collect(Context::Background(), env, opts);
    // The outcomes are gathered first and stored together, so one report serves the three readers
    // below.
    ASSERT_FALSE(got.Err) << id << ": " << got.Err->What();
    outcomes[id] = got;
  }
  util::MemFileSystem store;
  auto r = StoreAndOpen(store, outcomes);

  auto logs = DravinTracelogsReader(*r, "h");
  ASSERT_TRUE(logs) << logs.error().What();
  ASSERT_EQ(logs->size(), 2u);
  for (const auto& id : {master, other}) {
    EXPECT_TRUE(logs->at(id).Err.empty());
    // The simulator writes this line to a new trace log, and no size banner or mask has changed
    // it.
    EXPECT_TRUE(ReadBody(*logs->at(id).Body)->ends_with("   INFO: Log opened\n")) << id;
  }
  auto numa = DravinNumaConfigReader(*r, "h");
  ASSERT_TRUE(numa) << numa.error().What();
  EXPECT_EQ(*ReadBody(*numa->at(other).Body), "--cpunodebind=0 --membind=0\n");
  auto stacks = DravinStacksReader(*r, "h");
  ASSERT_TRUE(stacks) << stacks.error().What();
  // Only the master has a stack file, so the other node is absent from the map and not present
  // with an empty list.
  ASSERT_EQ(stacks->size(), 1u);
  EXPECT_EQ(stacks->at(master).at(0).SourcePath, m.datadir + "/2026-03-10_12:00:00.dmp.stack");

  const auto& commands = outcomes["dravinCommandLogs"].Output->Files;
  ASSERT_EQ(commands.size(), 2u);
  const std::string masked = BodyText(commands[0]);
  // Both halves are needed: the mask has to be there and the secret gone, since either could hold
  // alone if the statement were lost or masked only in part.
  EXPECT_NE(masked.find("CREDENTIALS '*****'"), std::string::npos) << masked;
  EXPECT_EQ(masked.find("S3CR3T"), std::string::npos) << masked;
  EXPECT_EQ(BodyText(outcomes["dravinConfig"].Output->Files[1]).substr(0, 9), "[server]\n");
  const auto plans = FilePaths(outcomes["dravinPlancache"]);
  ASSERT_EQ(plans.size(), 2u);
  // A node that has only been created has no role yet, and its prefix begins with Unknown. After
  // the prefix come the directories inside its plan cache, the first of them named by the same ten
  // characters of the ID.
  EXPECT_EQ(plans[1], "Unknown-3307-" + other.substr(0, 10) + "/" + other.substr(0, 10) + "/select_version.plan");
}

// Logs far larger than the limit: only the last N bytes are read, the cut
// falls at a line start, and a 2 GiB file costs no more than its tail.
TEST(NodeFileCollectorsTest, LargeLogs) {
  testing::ScratchDir dir;
  util::OsFileSystem fs;
  // The same number as the "10mb" passed below: 10 * 1024 * 1024 = 10485760 bytes.
  const std::uint64_t limit = 10ULL << 20;
  {
    SimHost sim;
    const std::string id = *sim.world->AddNode("h1", {.role = "Leaf", .port = 3307, .layOut = true});
    const std::string log = sim.world->Read()->hosts["h1"].nodes.at(0).tracelogsdir + "/dravin.log";
    std::string big;
    big.reserve(50ULL << 20);
    // The lines are numbered, so no two are alike and the position of a tail within the text is
    // certain.
    for (int i = 0; big.size() < (50ULL << 20); ++i) big += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(fs.WriteFile(log, big, 0644));
    auto env = LocalEnv(fs);
    env.Ctl = sim.Client(testing::DravinctlSimPath());
    auto got = row("dravinTracelogs").Collect(Context::Background(), env, {{"tracelogSize", "10mb"}});
    ASSERT_FALSE(got.Err) << got.Err->What();
    const std::string body = BodyText(got.Output->Files.at(0));
    const std::string banner = "...LOG TRUNCATED TO LAST 10.0 MB...\n";
    ASSERT_TRUE(body.starts_with(banner)) << body.substr(0, 80);
    const std::string_view tail = std::string_view(body).substr(banner.size());
    // Only an upper bound, because the start of the tail moves forward from the edge of the window
    // to a place where the text may begin.
    EXPECT_LE(tail.size(), limit);
    // The byte just before the tail in the original is a line feed, so the tail starts a line.
    EXPECT_EQ(big[big.size() - tail.size() - 1], '\n');
    // The tail has to be the exact end of the original text, with nothing changed or left out in
    // between.
    EXPECT_EQ(big.compare(big.size() - tail.size(), tail.size(), tail), 0);
    EXPECT_EQ(got.Output->Data->dump(), nlohmann::ordered_json({{"Leaf-3307-" + id.substr(0, 10) + "_dravin.log", id}}).dump());
  }

  // Sparse: a line feed just inside the window, one line at the very end.
  const std::string path = dir.Path("sparse.log");
  const std::int64_t size = 2LL << 30;
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Extending the file this way leaves a hole that reads as zero bytes and takes next to no disk
  // space.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  const std::string last = "last line\n";
  // The line feed is at index 10 of the window. Those 11 bytes are skipped as a partial line,
  // which leaves 10485760 - 11 = 10485749 bytes.
  ASSERT_EQ(::pwrite(fd, "\n", 1, size - static_cast<std::int64_t>(limit) + 10), 1);
  // Placed so that its last byte is the last byte of the file.
  ASSERT_EQ(::pwrite(fd, last.data(), last.size(), size - static_cast<std::int64_t>(last.size())),
            static_cast<ssize_t>(last.size()));
  ::close(fd);
  auto tail = util::ReadFromEnd(fs, path, limit);
  ASSERT_TRUE(tail) << tail.error().What();
  EXPECT_EQ(tail->size(), limit - 11);
  // Zero bytes still stand before the last line, so they are treated as ordinary text. The two are
  // built by count because a plain literal would end at the first of them.
  EXPECT_TRUE(tail->ends_with(std::string(2, '\0') + last));
}

TEST(NodeFileCollectorsTest, CatalogueRowsAndOptions) {
  auto r = Registry(CollectorIndex());
  // The registry supplies these defaults from the catalogue, so a caller who sets nothing still
  // has a limit.
  EXPECT_EQ(r->Opts.GetValues("dravinTracelogs"), (schema::OptValues{{"tracelogSize", "10mb"}}));
  EXPECT_EQ(r->Opts.GetValues("dravinCommandLogs"), (schema::OptValues{{"commandLogSize", "10mb"}}));
  const auto& opt = row("dravinTracelogs").Opts.at(0);
  EXPECT_EQ(opt.Help, "The maximum amount of bytes to collect from the tail of each tracelog. E.g. 30MB, 1gb, 100000");
  EXPECT_TRUE(opt.Validate("30MB"));
  // The option is checked with the wording of the size parser, so a bad value is refused with the
  // same message before a collector runs.
  EXPECT_EQ(opt.Validate("abc").error().What(), "invalid byte size \"abc\": invalid syntax");
  EXPECT_EQ(row("dravinCommandLogs").Opts.at(0).Help,
            "The maximum amount of bytes to collect from the tail of each command log. E.g. 30MB, 1gb, 100000");
}

}  // namespace
}  // namespace rigkit::report::collectors
