/*
 * Checks that reports are read back and unpacked as written, and how damaged or hostile ones fail.
 * A builder makes a report, which is unpacked or archived, mostly in a memory file system, and
 * then read through a report reader or the unpack functions. Many tests alter files after
 * unpacking to reach states the builder doesn't produce, so the order of unpacking, altering and
 * first reading matters: the reader keeps what it has decoded. Tests that need an outside tar
 * program or must look for stray files use a real scratch directory.
 */
#include "report/schema/report_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive_helpers.h"
#include "support/scratch_dir.h"
#include "report/collectors/nodes.h"
#include "report/schema/report_writer.h"
#include "report/schema/targz.h"
#include "report/schema/unpack.h"
#include "support/report_fixtures.h"
#include "support/subprocess.h"
#include "util/mem_file_system.h"

namespace rigkit::report::schema {
namespace {

using testing::FiveHostReport;
using Scratch = testing::ScratchDir;

// Uses EXPECT because gtest's ASSERT macros return without a value and can't stand in a function
// that returns one. After a failure the test goes on with a null reader, so callers must assert
// the pointer before using it.
std::unique_ptr<ReportReader> open(util::FileSystem& fs, const testing::ReportBuilder& b, const std::string& dir) {
  auto d = b.Unpack(fs, dir);
  EXPECT_TRUE(d) << (d ? "" : d.error().What());
  auto r = NewReportReader(fs, dir);
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  return r ? std::move(*r) : nullptr;
}

// Success becomes "", so one comparison covers both whether a call failed and with what text.
// error() is touched only on failure.
std::string errorOf(const Status& s) { return s ? "" : s.error().What(); }
template <class T>
std::string errorOf(const Result<T>& r) {
  return r ? "" : r.error().What();
}

TEST(ReportReaderTest, ErrorTexts) {
  util::MemFileSystem fs;
  auto b = FiveHostReport();
  b.Data("host-a", "dataOnly", nlohmann::ordered_json{{"k", "v"}});
  // The white space around the text is there to be trimmed: Collector is expected to return "first
  // line\nsecond line", with the inner line break kept.
  b.Error("host-a", "failed", "  first line\nsecond line\n\n");
  auto r = open(fs, b, "/rep");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Hosts(), (std::vector<std::string>{"host-a", "host-b", "host-c", "host-d", "host-e"}));

  // HasCollector and Collector word a missing host differently, "no host" against "No host". Both
  // texts are pinned, so merging them would fail here.
  EXPECT_EQ(errorOf(r->HasCollector("nope", "nodes")), "no host found named nope");
  EXPECT_TRUE(*r->HasCollector("host-a", "nodes"));
  EXPECT_FALSE(*r->HasCollector("host-a", "missing"));
  EXPECT_EQ(errorOf(r->Collector("nope", "nodes")), "No host found named nope");
  EXPECT_EQ(errorOf(r->Collector("host-a", "missing")), "No collector found with ID missing on host host-a");
  EXPECT_EQ(errorOf(r->Collector("host-a", "failed")), "first line\nsecond line");

  // A collector with data and no file list. Collector succeeds, and the missing half is reported
  // only when Files() asks for it, while HasFiles answers false without an error.
  auto data = r->Collector("host-a", "dataOnly");
  ASSERT_TRUE(data);
  nlohmann::json j;
  ASSERT_TRUE((*data)->Unmarshal(j));
  EXPECT_EQ(j, nlohmann::json({{"k", "v"}}));
  EXPECT_EQ(errorOf((*data)->Files()), "/rep/host-a/dataOnly.files.json not found");
  EXPECT_FALSE(*(*data)->HasFiles());

  // The mirror case: a file list without data, so Unmarshal fails by name and HasFiles is true.
  auto errs = r->Collector("host-e", "collectionErrors");
  ASSERT_TRUE(errs);
  EXPECT_EQ(errorOf((*errs)->Unmarshal(j)), "/rep/host-e/collectionErrors.json not found");
  EXPECT_TRUE(*(*errs)->HasFiles());

  EXPECT_EQ(errorOf(NewReportReader(fs, "/nowhere")), "open /nowhere/index.json: no such file or directory");
  // The second half runs only if the first write fails, as it may while /bad doesn't exist. Either
  // text is JSON cut short, so the parse error follows whichever write succeeds.
  ASSERT_TRUE(fs.WriteFile("/bad/index.json", "{\"hosts\": [", 0644) || (fs.MkdirAll("/bad", 0755) &&
                                                                         fs.WriteFile("/bad/index.json", "{", 0644)));
  EXPECT_NE(errorOf(NewReportReader(fs, "/bad")).find("parse error"), std::string::npos);
}

// An existence test has three outcomes: present, absent, and not known. The last must come back as
// an error, because a plain false would make a broken report look like one without files.
TEST(ReportReaderTest, HasFilesReportsAFailedExistenceTest) {
  util::MemFileSystem fs;
  auto b = FiveHostReport();
  auto dir = b.Unpack(fs, "/rep");
  ASSERT_TRUE(dir);
  // The host's directory is a file, so looking below it fails otherwise
  // than by absence.
  auto idx = nlohmann::json::parse(*fs.ReadFile("/rep/index.json"));
  // With this directory the list would be /rep/plain/nodes.files.json, below a regular file. The
  // stat then fails with "Not a directory" where a missing file would give "no such file".
  idx["hosts"]["host-a"]["directory"] = "plain";
  ASSERT_TRUE(fs.WriteFile("/rep/index.json", idx.dump(), 0644));
  ASSERT_TRUE(fs.WriteFile("/rep/plain", "", 0644));
  auto r = NewReportReader(fs, "/rep");
  ASSERT_TRUE(r);
  // Getting the collector still succeeds; the trouble comes out at HasFiles.
  auto c = (*r)->Collector("host-a", "nodes");
  ASSERT_TRUE(c);
  EXPECT_EQ(errorOf((*c)->HasFiles()), "failed to find /rep/plain/nodes.files.json: stat /rep/plain/nodes.files.json: Not a directory");
}

// Covers the mixes of body and error text a listed file can have. The entries come back in the
// order they were added, which is what the indexes below rely on.
TEST(ReportReaderTest, FilesOpenTheirBodies) {
  util::MemFileSystem fs;
  auto b = FiveHostReport();
  b.File("host-a", "files", "kept.txt", std::string("body"));
  b.File("host-a", "files", "failed.txt", std::nullopt, "open /x: permission denied");
  b.File("host-a", "files", "both.txt", std::string("partial"), "read /y: input/output error");
  b.File("host-a", "files", "lost.txt", std::string("lost"));
  b.File("host-a", "files", "../../../../escape.txt", std::nullopt);
  auto r = open(fs, b, "/rep");
  ASSERT_TRUE(r);
  // Removed after unpacking, so the list still names the file while its body is gone.
  ASSERT_TRUE(fs.Remove("/rep/host-a/files/lost.txt"));
  // Planted where the climbing name would lead: from /rep/host-a/files three steps up reach the
  // root and the fourth stays there. Following the name would yield "outside" in place of no body.
  ASSERT_TRUE(fs.WriteFile("/escape.txt", "outside", 0644));
  auto c = r->Collector("host-a", "files");
  ASSERT_TRUE(c);
  auto files = (*c)->Files();
  ASSERT_TRUE(files) << files.error().What();
  ASSERT_EQ(files->size(), 5u);
  auto body = [](const FileInfo& f) {
    if (!f.Body) return std::string("<none>");
    char buf[64];
    auto n = f.Body->Read(std::span<char>(buf, sizeof buf));
    return std::string(buf, n.value_or(0));
  };
  EXPECT_EQ(body((*files)[0]), "body");
  EXPECT_EQ((*files)[0].Err, "");
  EXPECT_EQ(body((*files)[1]), "<none>");
  EXPECT_EQ((*files)[1].Err, "open /x: permission denied");
  EXPECT_EQ(body((*files)[2]), "partial");
  EXPECT_EQ((*files)[2].Err, "read /y: input/output error");
  // Neither body nor error text: its readers see missing contents.
  EXPECT_EQ(body((*files)[3]), "<none>");
  EXPECT_EQ((*files)[3].Err, "");
  // The writer refused the climbing path; the reader would not follow it.
  EXPECT_EQ(body((*files)[4]), "<none>");
}

// One reader serves every checker of a run and keeps what it decoded: each
// later read of a file, as the same or another type, must see what the
// first reader of the file saw, failures included.
TEST(ReportReaderTest, LaterReadsOfAFileSeeWhatTheFirstSaw) {
  using Pairs = std::map<std::string, std::string>;
  util::MemFileSystem fs;
  auto b = FiveHostReport();
  b.Data("host-a", "pairs", nlohmann::ordered_json{{"k", "v"}});
  b.Data("host-a", "damaged", nlohmann::ordered_json::object());
  b.File("host-a", "files", "body.txt", std::string("body"));
  auto r = open(fs, b, "/rep");
  ASSERT_TRUE(r);
  // Damaged after the reader was made but before anything asked for this file, so the first read
  // already meets the broken text.
  ASSERT_TRUE(fs.WriteFile("/rep/host-a/damaged.json", "[{\"k\": ", 0644));
  // Asks for the collector anew on each call, so whatever later reads share must be held by the
  // report reader and not by one collector object.
  auto reader = [&](const std::string& id) {
    auto c = r->Collector("host-a", id);
    EXPECT_TRUE(c) << c.error().What();
    return std::move(*c);
  };

  // Two types of one file, the failing one first: its failure is its own.
  std::vector<int> ints;
  // The file holds an object, which can't become a list of ints. The text is kept to compare with
  // the same attempt after other types have been read successfully.
  std::string notInts = errorOf(UnmarshalInto(*reader("pairs"), ints));
  EXPECT_NE(notInts, "");
  Pairs pairs;
  ASSERT_TRUE(UnmarshalInto(*reader("pairs"), pairs));
  EXPECT_EQ(pairs, (Pairs{{"k", "v"}}));
  nlohmann::json j;
  ASSERT_TRUE(reader("pairs")->Unmarshal(j));
  EXPECT_EQ(j, nlohmann::json({{"k", "v"}}));
  EXPECT_EQ(errorOf(UnmarshalInto(*reader("pairs"), ints)), notInts);

  // A damaged file fails alike for every reader and every type, with the
  // text a reader of its own gives.
  auto fresh = NewReportReader(fs, "/rep");
  ASSERT_TRUE(fresh);
  auto alone = (*fresh)->Collector("host-a", "damaged");
  ASSERT_TRUE(alone);
  // The expected text comes from a second reader that shares no state with the first, so a kept
  // failure is measured against a freshly made one.
  std::string damaged = errorOf((*alone)->Unmarshal(j));
  EXPECT_NE(damaged.find("parse error"), std::string::npos) << damaged;
  // The second pass repeats both types and the missing file list once their failures have been
  // met, so a failure that changed its text when repeated would show.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errorOf(reader("damaged")->Unmarshal(j)), damaged);
    EXPECT_EQ(errorOf(UnmarshalInto(*reader("damaged"), pairs)), damaged);
    EXPECT_EQ(errorOf(reader("pairs")->Files()), "/rep/host-a/pairs.files.json not found");
  }

  // The file list is shared; the bodies are opened for each caller, so one
  // caller's reading never moves another's.
  auto first = reader("files")->Files();
  auto second = reader("files")->Files();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_EQ(second->size(), 1u);
  // The buffer is cut to the number of bytes read, so a short read gives a short string, and a
  // missing body or failed read gives "".
  auto read = [](const FileInfo& f, std::size_t n) {
    std::string buf(n, '\0');
    auto got = f.Body ? f.Body->Read(std::span<char>(buf.data(), buf.size())) : Result<std::size_t>(0);
    buf.resize(got.value_or(0));
    return buf;
  };
  // The interleaving is the point: the first caller takes "bo", the second then reads "body" from
  // its own start, and the first goes on with "dy". With a shared position the second would get
  // "dy" and the first nothing.
  EXPECT_EQ(read((*first)[0], 2), "bo");
  EXPECT_EQ(read((*second)[0], 64), "body");
  EXPECT_EQ(read((*first)[0], 64), "dy");
}

// A label is host:port with ten characters of the ID in brackets, as in "host-a:3306
// (A1F0C3D2E4)"; the ID "short" has fewer and appears whole.
TEST(ReportReaderTest, NodeInfoLabelsEveryNodeOnTheFirstMiss) {
  util::MemFileSystem fs;
  auto b = FiveHostReport();
  b.Nodes("host-c", {{"short", dravin::role::Role::Leaf, 3306, 2}, {"F6A5B8D7E9FA", dravin::role::Role::Leaf, 0, 0, "boom"}});
  auto r = open(fs, b, "/rep");
  ASSERT_TRUE(r);
  // An ID that no host has comes back unchanged. To find that out the reader goes through the
  // nodes of the hosts, and this one lookup fills the labels used below.
  EXPECT_EQ(r->NodeInfo("unknown-node"), "unknown-node");
  // The cache is filled now: changing the report changes no label.
  ASSERT_TRUE(fs.RemoveAll("/rep/host-a"));
  EXPECT_EQ(r->NodeInfo(testing::kMasterID), "host-a:3306 (A1F0C3D2E4)");
  EXPECT_EQ(r->NodeInfo(testing::kLeafA1ID), "host-a:3307 (B2E1D4C3F5)");
  EXPECT_EQ(r->NodeInfo(testing::kLeafB2ID), "host-b:3308 (E5B4A7C6D8)");
  EXPECT_EQ(r->NodeInfo("short"), "host-c:3306 (short)");
  // This node was recorded with the error "boom" and port 0; it gets no label and is returned like
  // an unknown ID.
  EXPECT_EQ(r->NodeInfo("F6A5B8D7E9FA"), "F6A5B8D7E9FA");
}

// From /x/y/rep the directory "../.." leads to /x, where two files are planted. Were it followed,
// Collector would fail with "planted" or Unmarshal would read "[]". The collector is found
// instead, and its data counts as missing, reported under the joined path.
TEST(ReportReaderTest, IndexDirectoryNeverLeavesTheReport) {
  util::MemFileSystem fs;
  auto b = FiveHostReport();
  ASSERT_TRUE(b.Unpack(fs, "/x/y/rep"));
  auto idx = nlohmann::json::parse(*fs.ReadFile("/x/y/rep/index.json"));
  idx["hosts"]["host-a"]["directory"] = "../..";
  ASSERT_TRUE(fs.WriteFile("/x/y/rep/index.json", idx.dump(), 0644));
  ASSERT_TRUE(fs.WriteFile("/x/nodes.json", "[]", 0644));
  ASSERT_TRUE(fs.WriteFile("/x/nodes.error", "planted", 0644));
  auto r = NewReportReader(fs, "/x/y/rep");
  ASSERT_TRUE(r);
  auto c = (*r)->Collector("host-a", "nodes");
  ASSERT_TRUE(c) << c.error().What();
  nlohmann::json j;
  EXPECT_EQ(errorOf((*c)->Unmarshal(j)), "/x/y/rep/../../nodes.json not found");
}

TEST(UnpackTest, HostNameAndHostUnpacking) {
  util::MemFileSystem fs;
  // One host is a condition of GetHostnameFromReport: the archive of five hosts below is refused
  // for its number of hosts.
  testing::ReportBuilder one;
  one.Data("solo", "nodes", nlohmann::ordered_json::array());
  one.File("solo", "files", "a/b.txt", std::string("B"));
  ASSERT_TRUE(one.WriteArchive(fs, "/one.tar.gz"));
  EXPECT_EQ(*GetHostnameFromReport(fs, "/one.tar.gz"), "solo");

  // The host's own directory is dropped on the way out: its files land in /out/files and
  // /out/nodes.json, not below /out/solo. The returned entry still says "solo", as the index does.
  auto host = UnpackHostFromReport(fs, "/one.tar.gz", "solo", "/out");
  ASSERT_TRUE(host) << host.error().What();
  EXPECT_EQ(host->Directory, "solo");
  EXPECT_TRUE(host->Collectors.Has("files"));
  EXPECT_EQ(*fs.ReadFile("/out/files/a/b.txt"), "B");
  EXPECT_EQ(*fs.ReadFile("/out/nodes.json"), "[]\n");

  auto five = FiveHostReport();
  ASSERT_TRUE(five.WriteArchive(fs, "/five.tar.gz"));
  EXPECT_EQ(errorOf(GetHostnameFromReport(fs, "/five.tar.gz")), "wrong number of hosts in index");
  // Other hosts' directories are never extracted, and the missing one fails
  // once the index is reached.
  EXPECT_EQ(errorOf(UnpackHostFromReport(fs, "/five.tar.gz", "nope", "/out5")), "no host nope found in report index");
  // The failed call must not leave even an empty output directory behind.
  EXPECT_FALSE(*fs.Exists("/out5"));

  ASSERT_TRUE(fs.WriteFile("/text.tar.gz", "plain text", 0644));
  EXPECT_EQ(errorOf(GetHostnameFromReport(fs, "/text.tar.gz")), "gzip: invalid header");

  // No index entry: an empty name and an empty host entry.
  {
    auto out = fs.OpenFile("/noindex.tar.gz", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto tar = TarGzWriter::Create(**out);
    // Written by hand to get an archive without an index. The size in the header, 2, has to match
    // the two bytes of "{}" that follow.
    ASSERT_TRUE((*tar)->WriteHeader({"r/h/x.json", 0644, 2, {}}));
    ASSERT_TRUE((*tar)->WriteData("{}"));
    ASSERT_TRUE((*tar)->Close());
  }
  // A missing index is no error for either call, so callers have to check for the empty name or
  // directory themselves.
  EXPECT_EQ(*GetHostnameFromReport(fs, "/noindex.tar.gz"), "");
  EXPECT_EQ(UnpackHostFromReport(fs, "/noindex.tar.gz", "h", "/out6")->Directory, "");
}

// Reads an archive made by a program other than the project's own writer. It needs real files,
// because tar runs as a separate process. The -C option makes the names start with report-1, the
// top directory that UnpackReport drops.
TEST(UnpackTest, ReadsWhatGnuTarMakes) {
  Scratch scratch;
  util::OsFileSystem fs;
  auto five = FiveHostReport();
  ASSERT_TRUE(five.Unpack(fs, scratch.Path("src/report-1")));
  auto made = testing::RunProcess(testhelp::Program("tar"),
                                  {"czf", scratch.Path("gnu.tar.gz"), "-C", scratch.Path("src"), "report-1"});
  ASSERT_EQ(made.code, 0) << made.err;
  ASSERT_TRUE(fs.Mkdir(scratch.Path("out"), 0755));
  auto s = UnpackReport(fs, scratch.Path("gnu.tar.gz"), scratch.Path("out"));
  ASSERT_TRUE(s) << s.error().What();
  auto r = NewReportReader(fs, scratch.Path("out"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Hosts().size(), 5u);
  EXPECT_EQ((*r)->NodeInfo(testing::kLeafC2ID), "host-c:3307 (0718C9E8FA)");
}

// The regular files below `root` with their contents.
std::map<std::string, std::string> tree(util::FileSystem& fs, const std::string& root) {
  // The keys are full paths with the root in them, so two trees compare equal only when unpacked
  // under the same root, as both are under /out. A walk error is returned from the callback, which
  // makes the walk and so the EXPECT fail; info is used only when there is no error.
  std::map<std::string, std::string> out;
  EXPECT_TRUE(fs.Walk(root, [&](const std::string& path, const util::FileInfo* info, const Error* err) -> Status {
    if (err) return Fail(*err);
    if (info->IsRegular()) out[path] = fs.ReadFile(path).value_or("<unreadable>");
    return Ok();
  }));
  return out;
}

// The limit counts the bytes of file contents and is inclusive. An unpacking without a limit gives
// the total; exactly that many bytes must pass with an identical tree, and one byte fewer must
// fail with ErrReportTooLarge.
TEST(UnpackTest, IntoAnotherFileSystemWithinALimit) {
  util::MemFileSystem fs;
  auto b = FiveHostReport();
  b.File("host-a", "files", "a/b.txt", std::string("B"));
  ASSERT_TRUE(b.WriteArchive(fs, "/five.tar.gz"));
  ASSERT_TRUE(UnpackReport(fs, "/five.tar.gz", "/out"));
  auto want = tree(fs, "/out");
  std::int64_t total = 0;
  for (const auto& [_, body] : want) total += static_cast<std::int64_t>(body.size());

  util::MemFileSystem exact;
  ASSERT_TRUE(UnpackReportWithin(fs, "/five.tar.gz", exact, "/out", total));
  EXPECT_EQ(tree(exact, "/out"), want);
  util::MemFileSystem under;
  auto s = UnpackReportWithin(fs, "/five.tar.gz", under, "/out", total - 1);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrReportTooLarge)) << s.error().What();
}

// Archive bytes with the given entries, written through libarchive as they
// are (hostile names included).
std::string rawArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Goes through a memory file, and the bytes are taken only after Close, because the archive
  // isn't complete before it. The header sizes come from the data, so just the names can be
  // hostile.
  util::MemFileSystem fs;
  auto out = fs.OpenFile("/a", O_WRONLY | O_CREAT, 0644);
  auto tar = TarGzWriter::Create(**out);
  for (const auto& [name, data] : entries) {
    EXPECT_TRUE((*tar)->WriteHeader({name, 0644, static_cast<std::int64_t>(data.size()), {}}));
    EXPECT_TRUE((*tar)->WriteData(data));
  }
  EXPECT_TRUE((*tar)->Close());
  return *fs.ReadFile("/a");
}

// Runs each bad archive through the unpack functions and then searches the scratch directory for
// anything written outside the output. Reading the host name and unpacking judge the same bytes
// separately, so a case holds an expected error for each.
TEST(UnpackTest, HostileAndBrokenArchives) {
  const std::string index = R"({"hosts":{"h":{"collectors":[],"directory":"h"}}})";
  // Data that does not compress, so that a cut lands inside an entry.
  std::string noise(300000, '\0');
  // A fixed seed makes the same bytes on every run. The 32-bit unsigned arithmetic wraps by
  // definition, and the top byte is taken because the low bits of such a generator repeat quickly.
  std::uint32_t x = 12345;
  for (auto& ch : noise) {
    x = x * 1103515245 + 12345;
    ch = static_cast<char>(x >> 24);
  }
  // The noise comes first and makes up nearly the whole archive, so a cut at half its size falls
  // inside a.json, before the index.
  std::string good = rawArchive({{"r/h/a.json", noise}, {"r/index.json", index}});
  // Names are judged with their ".." steps worked out and the top part dropped: "r/../../x" comes
  // to "../x" and leaves "x", which is inside, while "r/../../../x" comes to "../../x" and leaves
  // "../x", which is refused. Expected errors are parts of the text; "runcated" lacks its first
  // letter so that either case matches.
  struct Case {
    const char* name;
    std::string bytes;
    std::string unpackErr;  // of UnpackReport; "" for success
    std::string hostErr;    // of GetHostnameFromReport
  } cases[] = {
      {"climbing entry that stays inside once the top is dropped", rawArchive({{"r/../../x", "x"}, {"r/index.json", index}}),
       "", ""},
      {"climbing entry", rawArchive({{"r/../../../x", "x"}}), "refusing archive entry \"r/../../../x\"", ""},
      {"climbing below the host", rawArchive({{"r/h/../../../../x", "x"}, {"r/index.json", index}}),
       "refusing archive entry", ""},
      {"absolute entry name", rawArchive({{"/etc/x", "x"}, {"r/index.json", index}}), "", ""},
      {"index too large", rawArchive({{"r/index.json", std::string(17 * 1024 * 1024, ' ')}}), "",
       "r/index.json is 17825792 bytes, more than the 16777216 bytes an index may have"},
      {"index that is not JSON", rawArchive({{"r/index.json", "{"}}), "", "invalid index JSON: "},
      {"truncated archive", good.substr(0, good.size() / 2), "runcated", "runcated"},
      {"cut inside the gzip header", good.substr(0, 5), "open archive: ", "open archive: "},
      {"not gzip", "just some text", "gzip: invalid header", "gzip: invalid header"},
      {"empty file", "", "EOF", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    util::OsFileSystem fs;
    ASSERT_TRUE(fs.WriteFile(scratch.Path("a.tar.gz"), c.bytes, 0644));
    // The output lies two levels down, so an entry climbing one or two steps would still land in
    // the scratch directory, where the search below finds it.
    ASSERT_TRUE(fs.MkdirAll(scratch.Path("in/out"), 0755));
    auto check = [&](const std::string& got, const std::string& want) {
      // Success needs a comparison of its own, since searching for an empty string matches any
      // error text.
      if (want.empty()) {
        EXPECT_EQ(got, "");
      } else {
        EXPECT_NE(got.find(want), std::string::npos) << "got: " << got;
      }
    };
    std::string unpacked = errorOf(UnpackReport(fs, scratch.Path("a.tar.gz"), scratch.Path("in/out")));
    check(unpacked, c.unpackErr);
    util::MemFileSystem mem;
    // The limit of 1 << 30 bytes is far above every case, so the limited unpacking must fail with
    // exactly the text of the plain one, or succeed with it.
    EXPECT_EQ(errorOf(UnpackReportWithin(fs, scratch.Path("a.tar.gz"), mem, scratch.Path("in/out"), 1 << 30)),
              unpacked);
    // Looks for the index alone, so a climbing entry beside it is no error here. The size limit
    // works the other way round: 17 * 1024 * 1024 = 17825792 bytes exceed the 16777216 allowed for
    // an index being parsed, while UnpackReport takes the same file.
    check(errorOf(GetHostnameFromReport(fs, scratch.Path("a.tar.gz"))), c.hostErr);
    (void)UnpackHostFromReport(fs, scratch.Path("a.tar.gz"), "h", scratch.Path("in/out"));
    // Nothing lands outside the output directory.
    for (const auto& e : std::filesystem::recursive_directory_iterator(scratch.Dir())) {
      // What may exist is the archive, the "in" directory and paths beginning with in/out; an
      // entry that landed at in/x or beside the archive would fail here.
      std::string p = e.path().string();
      EXPECT_TRUE(p == scratch.Path("a.tar.gz") || p == scratch.Path("in") || p.starts_with(scratch.Path("in/out")))
          << p;
    }
  }
}

}  // namespace
}  // namespace rigkit::report::schema
