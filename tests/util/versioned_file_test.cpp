/*
 * Exercises versioned HCL files from text to disk. Small record types stand for versions 1 to 3,
 * and DefineVersionedFile takes one factory per version, oldest first. Unmarshal reads the stored
 * version, builds that record and migrates it step by step to the newest; Marshal migrates in the
 * same way before writing. The disk tests run in a fresh temporary directory, some of them through
 * FaultFs, which forwards to the real file system and fails one chosen operation. They hold a save
 * to all or nothing: either the new file is in place or the old one is untouched.
 */
#include "util/versioned_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "util/file_system.h"
#include "util/user_info.h"

namespace rigkit::util {
namespace {

// A block nested in the records. Its HclMap names the attributes once, and that mapping is used
// for reading as well as for writing.
struct HostV1 {
  std::string Hostname;
  int64_t Port = 0;
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("hostname", r.Hostname);
    // A port of 0 is left out when written, and a file without the attribute reads back as 0, so
    // the round trip holds.
    m.Attr("port", r.Port, hcl::Omit::kIfEmpty);
  }
  bool operator==(const HostV1&) const = default;
};

struct RecV1 : HclRecord<RecV1> {
  std::string Name;
  std::vector<HostV1> Hosts;
  double Ratio = 0;
  // Has to equal the record's place in the factory list, counted from 1.
  int VersionNumber() const override { return 1; }
  // The first version has no predecessor, so there is nothing to carry over.
  Status MigrateFrom(const Version&) override { return Ok(); }
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("name", r.Name);
    m.Blocks("host", r.Hosts);
    m.Attr("ratio", r.Ratio, hcl::Omit::kIfEmpty);
  }
};

// A format with a single version, used by the tests that are about files rather than about
// migration.
const VersionedFile kOneVersion = DefineVersionedFile({[] { return std::make_unique<RecV1>(); }});

// Three versions: 2 renames "name" to "title", 3 counts the hosts.
struct RecV2 : HclRecord<RecV2> {
  std::string Title;
  std::vector<HostV1> Hosts;
  int VersionNumber() const override { return 2; }
  Status MigrateFrom(const Version& older) override {
    // The cast throws if another type arrives, so this relies on being handed the version directly
    // before its own.
    const auto& v1 = dynamic_cast<const RecV1&>(older);
    // Gives the tests a record whose migration fails, so they can see the error passed on.
    if (v1.Name == "refuse") return Fail(Error("cannot migrate a refused record"));
    Title = v1.Name;
    Hosts = v1.Hosts;
    return Ok();
  }
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("title", r.Title);
    m.Blocks("host", r.Hosts);
  }
};

struct RecV3 : HclRecord<RecV3> {
  std::string Title;
  int64_t HostCount = 0;
  int VersionNumber() const override { return 3; }
  Status MigrateFrom(const Version& older) override {
    const auto& v2 = dynamic_cast<const RecV2&>(older);
    Title = v2.Title;
    // Migration may lose detail: the host blocks are reduced to their number and cannot be
    // restored from version 3.
    HostCount = static_cast<int64_t>(v2.Hosts.size());
    return Ok();
  }
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("title", r.Title);
    m.Attr("hostCount", r.HostCount);
  }
};

const VersionedFile kThreeVersions = DefineVersionedFile({[] { return std::make_unique<RecV1>(); },
                                                          [] { return std::make_unique<RecV2>(); },
                                                          [] { return std::make_unique<RecV3>(); }});

// The operating system's files with failures on demand; it does not count
// as the operating system's file system, and records ownership changes.
class FaultFs final : public FileSystem {
 public:
  // Set this before a file is opened, as each opened file keeps its own copy of the value. Empty
  // means that nothing fails.
  std::string fail_op;  // "chmod", "write", "sync", "close", "rename"
  // Counts ownership changes made by path as well as through an open file.
  int chowns = 0;

  Result<FileInfo> Stat(const std::string& p) override { return os_.Stat(p); }
  Result<std::unique_ptr<File>> OpenFile(const std::string& p, int flags, mode_t perm) override {
    auto f = os_.OpenFile(p, flags, perm);
    if (!f) return f;
    // A file opened through this class is wrapped, so that failures can also strike its own
    // operations and not just those by path.
    return std::unique_ptr<File>(std::make_unique<FaultFile>(std::move(*f), fail_op, chowns));
  }
  Status Mkdir(const std::string& p, mode_t m) override { return os_.Mkdir(p, m); }
  Status MkdirAll(const std::string& p, mode_t m) override { return os_.MkdirAll(p, m); }
  Status Remove(const std::string& p) override { return os_.Remove(p); }
  Status RemoveAll(const std::string& p) override { return os_.RemoveAll(p); }
  Status Rename(const std::string& a, const std::string& b) override {
    // The real rename is not called, so the target stays as it was.
    if (fail_op == "rename") return Fail(PathError("rename", a, EXDEV));
    return os_.Rename(a, b);
  }
  Status Chmod(const std::string& p, mode_t m) override {
    if (fail_op == "chmod") return Fail(PathError("chmod", p, EPERM));
    return os_.Chmod(p, m);
  }
  Status Chown(const std::string& p, uint32_t u, uint32_t g) override {
    // Counted before the call, so an attempt shows even if the system refuses it.
    ++chowns;
    return os_.Chown(p, u, g);
  }
  Result<std::vector<FileInfo>> ReadDir(const std::string& p) override { return os_.ReadDir(p); }

 private:
  class FaultFile final : public File {
   public:
    // Holds a reference to the counter of the FaultFs that opened it, so the file must not outlive
    // that object.
    FaultFile(std::unique_ptr<File> f, std::string fail, int& chowns)
        : f_(std::move(f)), fail_(std::move(fail)), chowns_(chowns) {}
    const std::string& Name() const override { return f_->Name(); }
    Result<size_t> Read(std::span<char> b) override { return f_->Read(b); }
    Status Write(std::string_view d) override {
      // Half of the data reaches the disk before the error, as on a full disk, so a save that
      // wrote straight into the target would leave a damaged file for the test to find.
      if (fail_ == "write") {
        (void)f_->Write(d.substr(0, d.size() / 2));
        return Fail(PathError("write", Name(), ENOSPC));
      }
      return f_->Write(d);
    }
    Status Sync() override {
      if (fail_ == "sync") return Fail(PathError("sync", Name(), EIO));
      return f_->Sync();
    }
    Result<FileInfo> Stat() override { return f_->Stat(); }
    Status Chmod(mode_t m) override {
      if (fail_ == "chmod") return Fail(PathError("chmod", Name(), EPERM));
      return f_->Chmod(m);
    }
    Status Chown(uint32_t u, uint32_t g) override {
      ++chowns_;
      return f_->Chown(u, g);
    }
    Status Close() override {
      // The real file is closed first, so the simulated failure does not leak a descriptor.
      auto st = f_->Close();
      if (fail_ == "close") return Fail(PathError("close", Name(), EIO));
      return st;
    }

   private:
    std::unique_ptr<File> f_;
    std::string fail_;
    int& chowns_;
  };
  OsFileSystem os_;
};

// Gives each test an own empty directory and a path_ inside it that does not exist yet.
class VersionedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/versioned_file_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so the name is read from the array only
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state.hcl";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Put(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  // Lists the whole directory, which is how a forgotten temporary file comes to light.
  std::set<std::string> Names() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.insert(e.path().filename());
    return out;
  }

  std::string dir_, path_;
  OsFileSystem os_;
};

// A missing, zero or negative version is read as 1, and 7 is read as the newest known one, which
// is also 1 here. The attribute named future has no field in the record and is passed over.
TEST_F(VersionedFileTest, StoredVersionIsClampedAndMayStandAnywhere) {
  struct Case {
    const char* name;
    const char* doc;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"no version", "name = \"n\"\n"},
      {"zero", "version = 0\nname = \"n\"\n"},
      {"negative", "version = -4\nname = \"n\"\n"},
      {"newer than known", "version = 7\nname = \"n\"\nfuture = [1]\n"},
      {"version after the record", "name = \"n\"\n\nversion = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = kOneVersion.Unmarshal(c.doc);
    ASSERT_TRUE(rec) << rec.error().What();
    // RecordAs gives a pointer to the concrete type, and null is treated as the wrong type.
    RecV1* v1 = RecordAs<RecV1>(*rec);
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(v1->Name, std::string(c.doc).empty() ? "" : "n");
  }
}

TEST_F(VersionedFileTest, MigratesThroughEveryVersion) {
  // The text starts as RecV1 with two hosts, becomes RecV2 with its name as title, and ends as
  // RecV3 with a count of 2.
  auto rec = kThreeVersions.Unmarshal("version = 1\nname = \"old\"\nhost {\n  hostname = \"a\"\n}\nhost {\n  hostname = \"b\"\n}\n");
  ASSERT_TRUE(rec) << rec.error().What();
  RecV3* v3 = RecordAs<RecV3>(*rec);
  ASSERT_NE(v3, nullptr);
  EXPECT_EQ(v3->Title, "old");
  EXPECT_EQ(v3->HostCount, 2);

  // Reading begins at the stored version, so the first step is skipped; reading this text as
  // version 1 would not find the title.
  auto from2 = kThreeVersions.Unmarshal("version = 2\ntitle = \"t\"\n");
  ASSERT_TRUE(from2);
  EXPECT_EQ(RecordAs<RecV3>(*from2)->Title, "t");

  // No version means 1, so this record meets the refusal in RecV2, whose message arrives without
  // added words.
  auto refused = kThreeVersions.Unmarshal("name = \"refuse\"\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "cannot migrate a refused record");

  RecV1 old;
  old.Name = "x";
  old.Hosts = {{"h", 0}};
  // An older record can be marshalled as well: it is brought up to version 3 first, so its one
  // host is written as a count of 1.
  auto text = kThreeVersions.Marshal(old);
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_EQ(*text, "version = 3\n\ntitle     = \"x\"\nhostCount = 1\n");
}

TEST_F(VersionedFileTest, MarshalLayoutAndRoundTrip) {
  RecV1 rec;
  rec.Name = "n";
  rec.Hosts = {{"a", 22}, {"b", 0}};
  auto text = kOneVersion.Marshal(rec);
  ASSERT_TRUE(text);
  // The version line comes first, blank lines separate blocks, and the equals signs line up within
  // a group. The second host has port 0 and so no port line.
  EXPECT_EQ(*text,
            "version = 1\n\n"
            "name = \"n\"\n\n"
            "host {\n  hostname = \"a\"\n  port     = 22\n}\n\n"
            "host {\n  hostname = \"b\"\n}\n");
  auto back = kOneVersion.Unmarshal(*text);
  ASSERT_TRUE(back);
  RecV1* v1 = RecordAs<RecV1>(*back);
  EXPECT_EQ(v1->Name, rec.Name);
  EXPECT_EQ(v1->Hosts, rec.Hosts);
  // A name is written even when empty because it lacks the omit option that ratio has.
  EXPECT_EQ(*kOneVersion.Marshal(RecV1{}), "version = 1\n\nname = \"\"\n");
}

// A damaged document is reported with line and column. Errors about syntax or the version carry
// the prefix invalid HCL, while a wrong type in a record's field does not.
TEST_F(VersionedFileTest, ReadErrors) {
  struct Case {
    const char* name;
    const char* doc;
    std::string want;
  };
  const Case cases[] = {
      {"not HCL", "version = 1\nname = \n", "invalid HCL: line 2, column 8: expected a value, found newline"},
      {"version not a number", "version = \"1\"\n",
       "invalid HCL: line 1, column 11: attribute \"version\": expected number, found string"},
      {"wrong field type", "name = 5\n", "line 1, column 8: attribute \"name\": expected string, found number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = kOneVersion.Unmarshal(c.doc);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().What(), c.want);
  }
  auto missing = kOneVersion.LoadFromDisk(os_, dir_ + "/absent.hcl");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // Searching backwards from position 0 finds a match only at the very start, so this tests the
  // prefix and leaves the system's wording open.
  EXPECT_EQ(missing.error().What().rfind("could not read file " + dir_ + "/absent.hcl: ", 0), 0u)
      << missing.error().What();

  RecV1 bad;
  // HCL has no way to write NaN, so Marshal must fail rather than emit text that could not be read
  // again.
  bad.Ratio = std::nan("");
  auto text = kOneVersion.Marshal(bad);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().What(), "Failed to marshal object to bytes: attribute \"ratio\": number \"nan\" has no HCL form");
}

// The state file and the caches may lie in a directory others can write
// to: whatever is planted at the name, nothing but a regular file is read,
// nothing waits for a FIFO's writer or reads a device without end, and the
// next save puts a regular file in its place.
TEST_F(VersionedFileTest, OnlyARegularFileIsReadAndTheNextSaveReplacesWhatElseIsThere) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    bool replaced;  // whether a save can put a file in its place
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, true},
      {"a link to a FIFO",
       [this](const std::string& p) {
         // The FIFO lies beside the link, and the clean-up at the start of the next case removes
         // both.
         ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
         ASSERT_EQ(::symlink((dir_ + "/fifo").c_str(), p.c_str()), 0);
       },
       true},
      {"a link to a device without end", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       true},
      {"a socket",
       [](const std::string& p) {
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // Strictly less, so that a terminating zero still fits after the path.
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         // copy adds no terminator; the zero-initialised struct supplies it.
         p.copy(addr.sun_path, p.size());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(fd, 0);
         // Binding creates the file, which stays after the descriptor is closed. The result is
         // kept until then, so a failure does not leak the descriptor.
         const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
         ::close(fd);
         ASSERT_EQ(bound, 0);
       },
       true},
      {"a directory", [](const std::string& p) { ASSERT_TRUE(std::filesystem::create_directory(p)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the name free, as mkfifo, symlink and bind refuse one that exists.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(e.path());
    c.plant(path_);
    // Without a check of the file type this call could block on the FIFO or read /dev/zero for
    // ever, so returning at all is part of the test.
    auto loaded = kOneVersion.LoadFromDisk(os_, path_);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().What().find("not a regular file"), std::string::npos) << loaded.error().What();
    RecV1 rec;
    rec.Name = "saved";
    auto st = kOneVersion.SaveToDisk(os_, path_, nullptr, rec);
    // For the directory only the refused load is checked, and the outcome of the save is left
    // open.
    if (!c.replaced) continue;
    ASSERT_TRUE(st) << st.error().What();
    auto back = kOneVersion.LoadFromDisk(os_, path_);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(RecordAs<RecV1>(*back)->Name, "saved");
  }
}

TEST_F(VersionedFileTest, SaveWritesMode0640WhateverTheUmask) {
  RecV1 rec;
  rec.Name = "saved";
  // This mask would cut a mode of 0640 down to 0600 at creation, so the save has to set the mode
  // explicitly.
  mode_t old = umask(077);
  auto st = kOneVersion.SaveToDisk(os_, path_, nullptr, rec);
  // Restored before the first assertion, since a failing one returns and would leave the mask to
  // later tests.
  umask(old);
  ASSERT_TRUE(st) << st.error().What();
  struct stat sb {};
  ASSERT_EQ(stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
  EXPECT_EQ(Slurp(path_), "version = 1\n\nname = \"saved\"\n");
  // Only the target remains, so the temporary was renamed and not copied.
  EXPECT_EQ(Names(), std::set<std::string>{"state.hcl"});
  auto back = kOneVersion.LoadFromDisk(os_, path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(RecordAs<RecV1>(*back)->Name, "saved");
}

TEST_F(VersionedFileTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  Put(path_, "version = 1\n\nname = \"old\"\n");
  RecV1 rec;
  rec.Name = "new";
  // The five names follow the steps of a save. Whichever one fails, the old bytes must still be
  // there and no second file may remain.
  for (const char* op : {"chmod", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(op);
    FaultFs fs;
    fs.fail_op = op;
    auto st = kOneVersion.SaveToDisk(fs, path_, nullptr, rec);
    ASSERT_FALSE(st);
    // The failing step is named first, so the error shows which operation broke and not merely
    // that the save failed.
    EXPECT_EQ(st.error().What().rfind(std::string(op) + " ", 0), 0u) << st.error().What();
    EXPECT_EQ(Slurp(path_), "version = 1\n\nname = \"old\"\n");
    EXPECT_EQ(Names(), std::set<std::string>{"state.hcl"});
  }
  auto st = kOneVersion.SaveToDisk(os_, dir_ + "/no/such/dir/x.hcl", nullptr, rec);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotExist)) << st.error().What();
}

// An unchanged save must not touch the disk. Each check uses a file system whose rename fails, so
// success means that no write was tried and failure means that one was.
TEST_F(VersionedFileTest, AFileThatAlreadyHoldsTheRecordIsNotRewritten) {
  RecV1 rec;
  rec.Name = "same";
  ASSERT_TRUE(kOneVersion.SaveToDisk(os_, path_, nullptr, rec));
  // A rename that would fail shows whether the save wrote again.
  FaultFs fs;
  fs.fail_op = "rename";
  EXPECT_TRUE(kOneVersion.SaveToDisk(fs, path_, nullptr, rec));

  // Other bytes, or the same bytes under another mode, are written.
  RecV1 other;
  other.Name = "other";
  EXPECT_FALSE(kOneVersion.SaveToDisk(fs, path_, nullptr, other));
  // The bytes are the same but the mode is 0644 instead of 0640, which is reason enough to write
  // again.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  EXPECT_FALSE(kOneVersion.SaveToDisk(fs, path_, nullptr, rec));
  // On the real file system the same save succeeds and brings the mode back.
  ASSERT_TRUE(kOneVersion.SaveToDisk(os_, path_, nullptr, rec));
  struct stat sb {};
  ASSERT_EQ(stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
}

TEST_F(VersionedFileTest, NeverWritesOverANewerVersion) {
  // One version above what kOneVersion knows, with an attribute its record has no field for.
  const std::string newer = "version = 2\n\nname = \"from a newer program\"\nextra = \"kept\"\n";
  Put(path_, newer);
  auto loaded = kOneVersion.LoadFromDisk(os_, path_);
  ASSERT_TRUE(loaded) << loaded.error().What();
  EXPECT_EQ(RecordAs<RecV1>(*loaded)->Name, "from a newer program");

  // The loaded record has lost extra, so writing it back would destroy data. The save therefore
  // looks at the version in the file on disk and refuses.
  auto st = kOneVersion.SaveToDisk(os_, path_, nullptr, **loaded);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "refusing to overwrite " + path_ +
                                   ": it holds version 2 of its format, newer than version 1 that this program writes");
  EXPECT_EQ(Slurp(path_), newer);

  // What no reader can use is replaced.
  Put(path_, "version = \n");
  // The version here cannot be parsed, so there is no newer content to protect and the save goes
  // ahead.
  ASSERT_TRUE(kOneVersion.SaveToDisk(os_, path_, nullptr, RecV1{}));
  EXPECT_EQ(Slurp(path_), "version = 1\n\nname = \"\"\n");
}

TEST_F(VersionedFileTest, HandsTheFileToItsOwner) {
  RecV1 rec;
  UserInfo self = GetCurrentUserInfo();
  FaultFs other;
  UserInfo stranger{54321, 54322};
  // The stranger's ids are not the test's own, yet the save succeeds because the owner is not
  // applied on this file system.
  ASSERT_TRUE(kOneVersion.SaveToDisk(other, path_, &stranger, rec));
  EXPECT_EQ(other.chowns, 0) << "a file system other than the operating system's never changes owners";

  // Handing a file to oneself needs no special rights, so this part works for an ordinary user
  // too.
  ASSERT_TRUE(kOneVersion.SaveToDisk(os_, path_, &self, rec));
  struct stat sb {};
  ASSERT_EQ(stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, self.UID);

  // FAIL returns from the test, so the steps below run only as root.
  if (geteuid() != 0) FAIL() << "handing a file to another user needs root; run the tests as root";
  // The record is unchanged since the last save and only the owner differs, yet the file must
  // still end up with the stranger's ids.
  ASSERT_TRUE(kOneVersion.SaveToDisk(os_, path_, &stranger, rec));
  ASSERT_EQ(stat(path_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_uid, 54321u);
  EXPECT_EQ(sb.st_gid, 54322u);
  // The mode has to survive the change of owner.
  EXPECT_EQ(sb.st_mode & 07777, 0640u);
}

// Claims version 2 but is used below as the first and only factory, which makes the list
// inconsistent.
struct WrongV2 : HclRecord<WrongV2> {
  std::string Name = "x";
  int VersionNumber() const override { return 2; }
  Status MigrateFrom(const Version&) override { return Ok(); }
  template <class M, class Self>
  static void HclMap(M& m, Self& r) {
    m.Attr("name", r.Name);
  }
};

// A wrong order is a mistake in the program rather than in its input, so it ends the process when
// the format is defined. EXPECT_DEATH runs the statement in a child process and matches its error
// output as a regular expression, hence the escaped braces.
TEST(VersionedFileDeathTest, FactoriesOutOfOrderStopTheProgram) {
  EXPECT_DEATH(DefineVersionedFile({[] { return std::make_unique<WrongV2>(); }}),
               "Expected &\\{name:x\\} to have version 1");
}

}  // namespace
}  // namespace rigkit::util
