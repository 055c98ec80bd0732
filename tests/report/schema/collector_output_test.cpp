#include "report/schema/collector_output.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/descriptor_limit.h"
#include "support/scratch_dir.h"

namespace rigkit::report::schema {
namespace {

// The operating system's files, except that opening one path fails with a
// chosen errno: the failures a test cannot bring about on a shared machine
// (the system's file table full, a file root may not read).
class RefusingFs final : public util::FileSystem {
 public:
  RefusingFs(std::string path, int err) : path_(std::move(path)), err_(err) {}

  Result<util::FileInfo> Stat(const std::string& p) override { return os_.Stat(p); }
  Result<util::FileInfo> Lstat(const std::string& p) override { return os_.Lstat(p); }
  Result<std::unique_ptr<util::File>> OpenFile(const std::string& p, int flags, mode_t perm) override {
    if (p == path_) return Fail(util::PathError("open", p, err_));
    return os_.OpenFile(p, flags, perm);
  }
  Status Mkdir(const std::string& p, mode_t perm) override { return os_.Mkdir(p, perm); }
  Status MkdirAll(const std::string& p, mode_t perm) override { return os_.MkdirAll(p, perm); }
  Status Remove(const std::string& p) override { return os_.Remove(p); }
  Status RemoveAll(const std::string& p) override { return os_.RemoveAll(p); }
  Status Rename(const std::string& from, const std::string& to) override { return os_.Rename(from, to); }
  Status Chmod(const std::string& p, mode_t perm) override { return os_.Chmod(p, perm); }
  Status Chown(const std::string& p, std::uint32_t uid, std::uint32_t gid) override { return os_.Chown(p, uid, gid); }
  Result<std::vector<util::FileInfo>> ReadDir(const std::string& p) override { return os_.ReadDir(p); }

 private:
  util::OsFileSystem os_;
  std::string path_;
  int err_;
};

std::string errnoText(const Error& e) {
  const util::Errno* n = e.As<util::Errno>();
  return n == nullptr ? "none" : std::strerror(n->value);
}

// A file that opens, then the file whose open fails: a failure for want of
// descriptors fails the step and adds no entry; any other failure is that
// file's entry and the step goes on.
TEST(CollectorOutputTest, AnOpenFailureIsTheFilesEntryUnlessDescriptorsRanOut) {
  testing::ScratchDir dir;
  std::ofstream(dir.Path("present")) << "kept\n";
  std::ofstream(dir.Path("refused")) << "never read\n";
  struct Case {
    const char* name;
    std::string path;
    int injected;        // 0: the real file system's own answer
    std::string failed;  // the step's error; "" when the step goes on
    std::string entryErr;
  } cases[] = {
      {"a missing file", dir.Path("missing"), 0, "", "open " + dir.Path("missing") + ": no such file or directory"},
      {"a file that may not be read", dir.Path("refused"), EACCES, "",
       "open " + dir.Path("refused") + ": permission denied"},
      {"the process out of descriptors", dir.Path("refused"), EMFILE,
       "open " + dir.Path("refused") + ": Too many open files", ""},
      {"the system out of descriptors", dir.Path("refused"), ENFILE,
       "open " + dir.Path("refused") + ": Too many open files in system", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingFs fs(c.injected == 0 ? "" : c.path, c.injected);
    CollectorOutput out;
    ASSERT_TRUE(out.AddFile(fs, dir.Path("present"), "present"));
    Status s = out.AddFile(fs, c.path, "second");
    if (c.failed.empty()) {
      ASSERT_TRUE(s) << s.error().What();
      ASSERT_EQ(out.Files.size(), 2u);
      EXPECT_EQ(out.Files[1].Path, "second");
      EXPECT_EQ(out.Files[1].SourcePath, c.path);
      EXPECT_EQ(out.Files[1].Err, c.entryErr);
      EXPECT_EQ(out.Files[1].Body, nullptr);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().What(), c.failed);
      ASSERT_EQ(out.Files.size(), 1u) << "the refused file got an entry";
    }
    EXPECT_EQ(out.Files[0].Err, "");
    EXPECT_NE(out.Files[0].Body, nullptr);
  }
}

// The same with the process really out of descriptors.
TEST(CollectorOutputTest, RunningOutOfDescriptorsFailsTheStep) {
  testing::ScratchDir dir;
  std::ofstream(dir.Path("first")) << "1\n";
  std::ofstream(dir.Path("second")) << "2\n";
  util::OsFileSystem fs;
  CollectorOutput out;
  // With descriptors to spare first: the same calls, and a missing file
  // that stays an entry.
  ASSERT_TRUE(out.AddFile(fs, dir.Path("first"), "first"));
  ASSERT_TRUE(out.AddFile(fs, dir.Path("missing"), "missing"));
  ASSERT_EQ(out.Files.size(), 2u);
  EXPECT_NE(out.Files[1].Err, "");

  Status exhausted = Ok();
  ASSERT_TRUE(testing::WithoutFreeDescriptors([&] { exhausted = out.AddFile(fs, dir.Path("second"), "second"); }));
  ASSERT_FALSE(exhausted) << "an open without descriptors passed";
  EXPECT_EQ(exhausted.error().What(), "open " + dir.Path("second") + ": Too many open files");
  EXPECT_EQ(errnoText(exhausted.error()), std::strerror(EMFILE));
  EXPECT_EQ(out.Files.size(), 2u) << "the file that could not be opened got an entry";

  // Once descriptors are free again the file is taken.
  ASSERT_TRUE(out.AddFile(fs, dir.Path("second"), "second"));
  ASSERT_EQ(out.Files.size(), 3u);
  EXPECT_EQ(out.Files[2].Err, "");
}

// Reading a file at once meets the same shortage as opening one to keep:
// the step fails and the file gets no entry; any other failure is the
// file's entry.
TEST(CollectorOutputTest, ReadingAtOnceFailsTheStepOnlyWhenDescriptorsRanOut) {
  testing::ScratchDir dir;
  std::ofstream(dir.Path("present")) << "kept\n";
  std::ofstream(dir.Path("refused")) << "never read\n";
  struct Case {
    const char* name;
    int injected;
    std::string failed;
    std::string entryErr;
  } cases[] = {
      {"a file that may not be read", EACCES, "", "open " + dir.Path("refused") + ": permission denied"},
      {"the process out of descriptors", EMFILE, "open " + dir.Path("refused") + ": Too many open files", ""},
      {"the system out of descriptors", ENFILE, "open " + dir.Path("refused") + ": Too many open files in system", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingFs fs(dir.Path("refused"), c.injected);
    CollectorOutput out;
    ASSERT_TRUE(out.AddFileReadOnce(fs, dir.Path("present"), "present"));
    Status s = out.AddFileReadOnce(fs, dir.Path("refused"), "second");
    if (c.failed.empty()) {
      ASSERT_TRUE(s) << s.error().What();
      ASSERT_EQ(out.Files.size(), 2u);
      EXPECT_EQ(out.Files[1].Err, c.entryErr);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().What(), c.failed);
      EXPECT_EQ(out.Files.size(), 1u) << "the refused file got an entry";
    }
  }
  // And with the process really out of descriptors.
  util::OsFileSystem os;
  CollectorOutput out;
  ASSERT_TRUE(out.AddFileReadOnce(os, dir.Path("present"), "present"));
  Status exhausted = Ok();
  ASSERT_TRUE(testing::WithoutFreeDescriptors([&] { exhausted = out.AddFileReadOnce(os, dir.Path("present"), "again"); }));
  ASSERT_FALSE(exhausted) << "a read without descriptors passed";
  EXPECT_EQ(errnoText(exhausted.error()), std::strerror(EMFILE));
  EXPECT_EQ(out.Files.size(), 1u);
}

// A node's directories are written by the database's user: a FIFO planted
// where a file is read must not hold the collector, and a link must not
// lead it to a file of root's. Each is that file's entry, naming it. The
// files read at once are the kernel's, whose own links are followed.
TEST(CollectorOutputTest, OnlyRegularFilesAreTakenAndNothingWaitsOnAFIFO) {
  testing::ScratchDir dir;
  std::ofstream(dir.Path("secret")) << "root's own\n";
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.Path("secret"), dir.Path("link"));
  std::filesystem::create_directory(dir.Path("dir"));
  struct Case {
    const char* name;
    std::string path;
    std::string keptErr, readErr;  // "" when the file is taken
  } cases[] = {
      {"a FIFO", dir.Path("fifo"), "open " + dir.Path("fifo") + ": not a regular file",
       "open " + dir.Path("fifo") + ": not a regular file"},
      {"a link to a file", dir.Path("link"), "open " + dir.Path("link") + ": " + std::strerror(ELOOP), ""},
      {"a directory", dir.Path("dir"), "open " + dir.Path("dir") + ": not a regular file",
       "open " + dir.Path("dir") + ": not a regular file"},
  };
  util::OsFileSystem fs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectorOutput out;
    ASSERT_TRUE(out.AddFile(fs, c.path, "kept"));
    ASSERT_TRUE(out.AddFileReadOnce(fs, c.path, "read"));
    ASSERT_EQ(out.Files.size(), 2u);
    EXPECT_EQ(out.Files[0].Err, c.keptErr);
    EXPECT_EQ(out.Files[0].Body == nullptr, !c.keptErr.empty());
    EXPECT_EQ(out.Files[1].Err, c.readErr);
    EXPECT_EQ(out.Files[1].Body == nullptr, !c.readErr.empty());
  }
}

}  // namespace
}  // namespace rigkit::report::schema
