/*
 * Builds report archives with ReportWriter and PackReport and reads them back, through ReadEntries
 * and, in two tests, also through the tar program. The ReportWriter tests go through writeArchive,
 * which opens the file, hands a writer to the test's callback and returns the entries, the parsed
 * index and the final status together in a Written. Tests then compare entry names in order, since
 * the archive's layout is part of what they pin down. ChangingBody supplies content whose length
 * does not match what it declared, to check that a broken entry stops the archive.
 */
#include "report/schema/report_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>

#include "archive_helpers.h"
#include "support/scratch_dir.h"
#include "support/subprocess.h"
#include "util/mem_file_system.h"

namespace rigkit::report::schema {
namespace {

using testhelp::Entry;
using testhelp::ReadEntries;
using Scratch = testing::ScratchDir;

struct Written {
  std::vector<Entry> entries;
  nlohmann::json index;
  Status status;  // of the last WriteCollector or Close
};

// Runs `write` on a writer over a fresh archive and reads the archive back.
Written writeArchive(util::FileSystem& fs, const std::string& path,
                     const std::function<Status(ReportWriter&)>& write) {
  Written w{{}, {}, Ok()};
  auto out = fs.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The checks here are EXPECT_ ones because gtest's ASSERT_ macros return without a value, which
  // a function returning Written cannot do.
  EXPECT_TRUE(out);
  auto writer = ReportWriter::Create(**out, "r", "dravin-report collect-local", std::chrono::system_clock::now(),
                                     "1.4.4");
  EXPECT_TRUE(writer);
  w.status = write(**writer);
  // Close runs only after a successful write, so the first error is the one reported, and a failed
  // write leaves the archive without a finished end.
  if (w.status) w.status = (*writer)->Close();
  EXPECT_TRUE((*out)->Close());
  writer->reset();
  w.entries = ReadEntries(fs, path);
  // The index has to be the last entry to be parsed. In any other case w.index stays null, and a
  // null value contains no "hosts", so a misplaced index fails the cases that look for it.
  if (!w.entries.empty() && w.entries.back().name == "r/index.json") {
    w.index = nlohmann::json::parse(w.entries.back().data);
  }
  return w;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

std::string entryData(const Written& w, const std::string& name) {
  for (const auto& e : w.entries) {
    if (e.name == name) return e.data;
  }
  // The marker keeps an absent entry apart from an empty one, and shows up readably in a failed
  // comparison.
  return "<missing>";
}

TEST(ReportWriterTest, CollectorCases) {
  util::MemFileSystem fs;
  ASSERT_TRUE(fs.WriteFile("/src.txt", "source body", 0644));
  const Error failed("collector failed\n  twice");
  // entries holds the exact names in archive order. hosts maps a host name to the collector IDs
  // expected for it in the index.
  struct Case {
    const char* name;
    std::function<Status(ReportWriter&)> write;
    std::vector<std::string> entries;
    nlohmann::json hosts;
  };
  auto bodyOutput = [] {
    CollectorOutput o;
    o.AddReader("a.txt", NewBytesBody("a", "A"), nullptr);
    o.AddReader("sub/b.txt", NewBytesBody("b", "BB"), nullptr);
    return o;
  };
  Case cases[] = {
      {"a failed collector leaves only its error",
       [&](ReportWriter& w) { return w.WriteCollector("h", "broken", nullptr, &failed); },
       {"r/h/broken.error", "r/index.json"},
       {{"h", {"broken"}}}},
      {"files without data leave no data entry",
       [&](ReportWriter& w) {
         // Data is never set here, so no r/h/files.json is expected. The list comes before the
         // bodies, and the bodies follow in the order they were added.
         auto o = bodyOutput();
         return w.WriteCollector("h", "files", &o, nullptr);
       },
       {"r/h/files.files.json", "r/h/files/a.txt", "r/h/files/sub/b.txt", "r/index.json"},
       {{"h", {"files"}}}},
      {"a missing source file is listed without a body",
       [&](ReportWriter& w) {
         CollectorOutput o;
         // A source that cannot be opened does not fail the write: the status must still be
         // success and the next file must still be stored.
         o.AddFile(fs, "/missing.txt", "missing.txt");
         o.AddFile(fs, "/src.txt", "src.txt");
         return w.WriteCollector("h", "files", &o, nullptr);
       },
       {"r/h/files.files.json", "r/h/files/src.txt", "r/index.json"},
       {{"h", {"files"}}}},
      {"an empty file list leaves no list",
       [&](ReportWriter& w) {
         CollectorOutput o;
         o.Data = nlohmann::ordered_json{{"k", 1}};
         return w.WriteCollector("h", "data", &o, nullptr);
       },
       {"r/h/data.json", "r/index.json"},
       {{"h", {"data"}}}},
      {"two writes of one host share its entry, one collector twice is listed once",
       [&](ReportWriter& w) {
         CollectorOutput o;
         // The output is empty, so these writes add no entries of their own and show up only in
         // the index, where the repeated "one" must not appear twice.
         for (const char* id : {"one", "two", "one"}) {
           if (auto s = w.WriteCollector("h", id, &o, nullptr); !s) return s;
         }
         // With neither an output nor an error the collector is still recorded, under a second
         // host.
         return w.WriteCollector("g", "one", nullptr, nullptr);
       },
       {"r/index.json"},
       {{"g", {"one"}}, {"h", {"one", "two"}}}},
      {"no collector gives empty hosts", [](ReportWriter&) { return Ok(); }, {"r/index.json"}, nlohmann::json::object()},
      {"an error and an output are both stored",
       [&](ReportWriter& w) {
         CollectorOutput o;
         // An empty array counts as data, so both.json is written, unlike in the cases that leave
         // Data unset.
         o.Data = nlohmann::ordered_json::array();
         return w.WriteCollector("h", "both", &o, &failed);
       },
       {"r/h/both.error", "r/h/both.json", "r/index.json"},
       {{"h", {"both"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses one path. writeArchive opens it with O_TRUNC, so entries of the previous
    // case cannot show through.
    auto w = writeArchive(fs, "/a.tar.gz", c.write);
    ASSERT_TRUE(w.status) << w.status.error().What();
    EXPECT_EQ(names(w.entries), c.entries);
    ASSERT_TRUE(w.index.contains("hosts"));
    for (auto& [host, entry] : w.index["hosts"].items()) {
      // This must hold before the lookup below, because operator[] on a const JSON object requires
      // the key to exist.
      ASSERT_TRUE(c.hosts.contains(host));
      EXPECT_EQ(entry["collectors"], c.hosts[host]);
      EXPECT_EQ(entry["directory"], host);
      EXPECT_EQ(entry["generatedBy"], "dravin-report collect-local");
    }
    // The loop catches hosts that should not be in the index; the equal count catches expected
    // hosts that are missing from it.
    EXPECT_EQ(w.index["hosts"].size(), c.hosts.size());
  }
}

TEST(ReportWriterTest, EntryContents) {
  util::MemFileSystem fs;
  const Error failed("collector failed");
  auto w = writeArchive(fs, "/a.tar.gz", [&](ReportWriter& w) {
    CollectorOutput o;
    // The keys are deliberately out of alphabetical order: the stored text must keep "b" before
    // "a", as ordered_json does.
    o.Data = nlohmann::ordered_json{{"b", 2}, {"a", {1, 2}}};
    o.AddFile(fs, "/nowhere", "nowhere.txt");
    // The source path is only recorded in the list. The content comes from the reader, and this
    // file system holds no /etc/x.
    o.AddReaderWithSource("/etc/x", "x.txt", NewBytesBody("x", "X"), nullptr);
    if (auto s = w.WriteCollector("h", "c", &o, nullptr); !s) return s;
    return w.WriteCollector("h", "bad", nullptr, &failed);
  });
  ASSERT_TRUE(w.status);
  // The message itself has no line break, so the writer has to add the final one.
  EXPECT_EQ(entryData(w, "r/h/bad.error"), "collector failed\n");
  EXPECT_EQ(entryData(w, "r/h/c.json"), "{\n  \"b\": 2,\n  \"a\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_EQ(entryData(w, "r/h/c.files.json"),
            "[\n"
            "  {\n"
            "    \"path\": \"nowhere.txt\",\n"
            "    \"sourcePath\": \"/nowhere\",\n"
            "    \"err\": \"open /nowhere: no such file or directory\"\n"
            "  },\n"
            "  {\n"
            "    \"path\": \"x.txt\",\n"
            "    \"sourcePath\": \"/etc/x\"\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(entryData(w, "r/h/c/x.txt"), "X");
  EXPECT_EQ(w.index["generatedBy"], "dravin-report collect-local");
  EXPECT_EQ(w.index["rigkitVersion"], "1.4.4");
  EXPECT_TRUE(w.index["timestamp"].is_string());
  // "c" was written before "bad", so the index sorts the collectors instead of keeping the order
  // of the writes.
  EXPECT_EQ(w.index["hosts"]["h"]["collectors"], nlohmann::json({"bad", "c"}));
}

TEST(ReportWriterTest, EntryNamesNeverLeaveTheirPlace) {
  util::MemFileSystem fs;
  // The length is passed for the last name because a string built from the bare literal would end
  // at the NUL and become the valid name "a".
  for (const std::string& host : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(host);
    auto w = writeArchive(fs, "/a.tar.gz", [&](ReportWriter& w) {
      CollectorOutput o;
      return w.WriteCollector(host, "c", &o, nullptr);
    });
    ASSERT_FALSE(w.status);
    EXPECT_NE(w.status.error().What().find("invalid host name"), std::string::npos) << w.status.error().What();
  }

  auto w = writeArchive(fs, "/a.tar.gz", [&](ReportWriter& w) {
    CollectorOutput o;
    // Unlike a bad host name, a bad file path fails only its own file. "a/../../x" resolves to
    // "../x" and "a/.." to the collector's directory itself, so both are refused, while
    // "ok/../fine.txt" resolves to "fine.txt" and is stored under that name.
    for (const char* p : {"", "/etc/passwd", "../other/x", "a/../../x", "a/..", "ok/../fine.txt"}) {
      o.AddReader(p, NewBytesBody(p, "body"), nullptr);
    }
    return w.WriteCollector("h", "c", &o, nullptr);
  });
  ASSERT_TRUE(w.status) << w.status.error().What();
  EXPECT_EQ(names(w.entries), (std::vector<std::string>{"r/h/c.files.json", "r/h/c/fine.txt", "r/index.json"}));
  auto list = nlohmann::json::parse(entryData(w, "r/h/c.files.json"));
  // All six files are listed in the order they were added, though just one has a body, so the
  // indexes below match the paths above.
  ASSERT_EQ(list.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(list[i].contains("err")) << list[i];
  EXPECT_EQ(list[0]["err"], "empty file path");
  EXPECT_EQ(list[1]["err"], "file path \"/etc/passwd\" is absolute");
  EXPECT_EQ(list[2]["err"], "file path \"../other/x\" leads outside the collector's directory");
  EXPECT_FALSE(list[5].contains("err"));
}

// Declares one length and yields another, as a file that changes between
// the length check and the copy does.
class ChangingBody final : public util::File {
 public:
  ChangingBody(std::int64_t declared, std::size_t actual) : declared_(declared), data_(actual, 'x') {}
  const std::string& Name() const override { return name_; }
  Result<std::size_t> Read(std::span<char> buf) override {
    // Copies what is left, up to the buffer's size, and returns 0 at the end. With 100 bytes and a
    // buffer of 64, the reads give 64, 36 and 0.
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Write(std::string_view) override { return Fail(Error("read only")); }
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    // Asking for the end reports the declared length without moving pos_, so a length check sees
    // declared_ while reads deliver data_.
    if (whence == SEEK_END) return declared_;
    // Any other whence is taken as an offset from the start. It has to lie within data_, since
    // Read subtracts pos_ from its size.
    pos_ = static_cast<std::size_t>(offset);
    return offset;
  }
  Status Sync() override { return Ok(); }
  Result<util::FileInfo> Stat() override { return util::FileInfo{}; }
  Status Close() override { return Ok(); }

 private:
  std::string name_ = "changing";
  std::int64_t declared_;
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(ReportWriterTest, ABodyThatChangesFailsItsEntry) {
  util::MemFileSystem fs;
  struct Case {
    const char* name;
    std::int64_t declared;
    std::size_t actual;
    std::string err;
  } cases[] = {
      {"grew", 100, 300000, "grew beyond its 100 bytes"},
      {"shrank", 300000, 100, "ended after 100 of its 300000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = writeArchive(fs, "/a.tar.gz", [&](ReportWriter& w) {
      CollectorOutput o;
      // A sound entry goes before the changing one and another after it, to show where the archive
      // breaks off.
      o.AddReader("first.txt", NewBytesBody("f", std::string(50000, 'f')), nullptr);
      o.AddReader("changing.txt", std::make_shared<ChangingBody>(c.declared, c.actual), nullptr);
      o.AddReader("after.txt", NewBytesBody("a", "after"), nullptr);
      return w.WriteCollector("h", "c", &o, nullptr);
    });
    ASSERT_FALSE(w.status);
    EXPECT_NE(w.status.error().What().find(c.err), std::string::npos) << w.status.error().What();
    // Nothing after the failed entry reached the archive, and the failed
    // entry never reads back whole.
    for (const auto& e : w.entries) {
      EXPECT_NE(e.name, "r/h/c/after.txt");
      EXPECT_NE(e.name, "r/index.json");
      if (e.name == "r/h/c/changing.txt") {
        // The broken entry may be absent or cut short, but it must not have the full declared
        // size, or a reader would take it for complete.
        EXPECT_NE(e.data.size(), static_cast<std::size_t>(c.declared));
      }
    }
    ASSERT_FALSE(w.entries.empty());
    // Reading has to end in the <error> entry, so the cut archive cannot pass for one that merely
    // holds fewer files.
    EXPECT_EQ(w.entries.back().name, "<error>");
  }
}

TEST(ReportWriterTest, GnuTarReadsTheArchive) {
  Scratch scratch;
  util::OsFileSystem fs;
  // 120 + 1 + 120 + 1 + 58 characters make 300. A plain ustar header has 100 bytes for the name
  // and 155 for the prefix, so this path needs a long-name extension that tar understands.
  const std::string longPath = std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(58, 'c');
  ASSERT_EQ(longPath.size(), 300u);
  auto w = writeArchive(fs, scratch.Path("a.tar.gz"), [&](ReportWriter& w) {
    CollectorOutput o;
    o.Data = nlohmann::ordered_json::object();
    o.AddReader(longPath, NewBytesBody("l", "long"), nullptr);
    return w.WriteCollector("host-a", "files", &o, nullptr);
  });
  ASSERT_TRUE(w.status);
  EXPECT_EQ(entryData(w, "r/host-a/files/" + longPath), "long");

  auto listed = testing::RunProcess(testhelp::Program("tar"), {"tzvf", scratch.Path("a.tar.gz")});
  ASSERT_EQ(listed.code, 0) << listed.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < listed.out.size();) {
    auto nl = listed.out.find('\n', start);
    lines.push_back(listed.out.substr(start, nl - start));
    start = nl + 1;
  }
  // The four are the collector's data, its file list, the long-named file and the index.
  ASSERT_EQ(lines.size(), 4u) << listed.out;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("-rw-r--r-- 0/0 ")) << line;
  }
  EXPECT_TRUE(lines.back().ends_with(" r/index.json")) << lines.back();
  EXPECT_TRUE(lines[2].ends_with(" r/host-a/files/" + longPath)) << lines[2];
}

TEST(PackReportTest, KeepsModesAndTimesAndGnuTarArchivesRead) {
  Scratch scratch;
  util::OsFileSystem fs;
  const std::string dir = scratch.Path("report-x");
  ASSERT_TRUE(fs.MkdirAll(dir + "/host-a", 0755));
  ASSERT_TRUE(fs.WriteFile(dir + "/index.json", "{}\n", 0644));
  ASSERT_TRUE(fs.WriteFile(dir + "/host-a/run.sh", "#!/bin/sh\n", 0644));
  ASSERT_TRUE(fs.Chmod(dir + "/host-a/run.sh", 0750));
  // Both times are 1600000000 seconds after the epoch, which is 2020-09-13 12:26:40 UTC. The
  // listing is made with --utc so that it does not depend on the machine's time zone.
  struct utimbuf times{1600000000, 1600000000};
  ASSERT_EQ(::utime((dir + "/host-a/run.sh").c_str(), &times), 0);

  auto out = fs.OpenFile(scratch.Path("packed.tar.gz"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(out);
  auto packed = PackReport(fs, dir, **out);
  ASSERT_TRUE(packed) << packed.error().What();
  ASSERT_TRUE((*out)->Close());

  auto listed = testing::RunProcess(testhelp::Program("tar"),
                                    {"--utc", "-tzvf", scratch.Path("packed.tar.gz")});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("-rwxr-x--- 0/0 ")) << listed.out;
  // The 10 is the size of the script: nine characters and a line break.
  EXPECT_NE(listed.out.find(" 10 2020-09-13 12:26 report-x/host-a/run.sh\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("report-x/index.json"), std::string::npos);
  auto entries = ReadEntries(fs, scratch.Path("packed.tar.gz"));
  // Names start with the last part of the source path, and the host-a directory gets no entry of
  // its own.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"report-x/host-a/run.sh", "report-x/index.json"}));

  // A missing source directory is the walk's error.
  auto out2 = fs.OpenFile(scratch.Path("none.tar.gz"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(out2);
  EXPECT_FALSE(PackReport(fs, scratch.Path("missing"), **out2));
}

}  // namespace
}  // namespace rigkit::report::schema
