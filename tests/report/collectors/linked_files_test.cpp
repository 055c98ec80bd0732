// Links where collectors open files: the host's own system files are often
// links on managed hosts and are read through them; the files in a node's
// directories, which the database's user writes, never are. Neither kind
// ever waits on a FIFO.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "collect_helpers.h"
#include "report/collectors/catalogue.h"
#include "util/file_system.h"
#include "util/path.h"
#include "world.h"

namespace rigkit::report::collectors {
namespace {

using testhelp::BodyText;
using testhelp::LocalEnv;
using testhelp::ScratchDir;
using testhelp::SimHost;

// The operating system's files, with /etc/security moved below a scratch
// directory: the collector names the host's paths, the files and links it
// meets there are real ones.
class RelocatedEtcFs final : public util::FileSystem {
 public:
  explicit RelocatedEtcFs(std::string root) : root_(std::move(root)) {}
  bool IsOperatingSystem() const override { return true; }
  Result<util::FileInfo> Stat(const std::string& p) override { return os_.Stat(at(p)); }
  Result<util::FileInfo> Lstat(const std::string& p) override { return os_.Lstat(at(p)); }
  Result<std::string> Readlink(const std::string& p) override { return os_.Readlink(at(p)); }
  Result<std::unique_ptr<util::File>> OpenFile(const std::string& p, int flags, mode_t perm) override {
    return os_.OpenFile(at(p), flags, perm);
  }
  Status Mkdir(const std::string& p, mode_t perm) override { return os_.Mkdir(at(p), perm); }
  Status MkdirAll(const std::string& p, mode_t perm) override { return os_.MkdirAll(at(p), perm); }
  Status Remove(const std::string& p) override { return os_.Remove(at(p)); }
  Status RemoveAll(const std::string& p) override { return os_.RemoveAll(at(p)); }
  Status Rename(const std::string& from, const std::string& to) override { return os_.Rename(at(from), at(to)); }
  Status Chmod(const std::string& p, mode_t perm) override { return os_.Chmod(at(p), perm); }
  Status Chown(const std::string& p, std::uint32_t uid, std::uint32_t gid) override {
    return os_.Chown(at(p), uid, gid);
  }
  Result<std::vector<util::FileInfo>> ReadDir(const std::string& p) override { return os_.ReadDir(at(p)); }

  std::string at(const std::string& p) const { return p.starts_with("/etc/security") ? root_ + p : p; }

 private:
  util::OsFileSystem os_;
  std::string root_;
};

// What is planted where a collector opens a file, and what lies beside it.
enum class Planted { LinkToFile, LinkToFIFO, DanglingLink };

struct Target {
  std::string file;  // a regular file with known contents
  std::string fifo;
  std::string missing;
};

Target makeTargets(const ScratchDir& dir) {
  Target t{dir.Path("target.conf"), dir.Path("target.fifo"), dir.Path("gone.conf")};
  std::ofstream(t.file) << "* hard nofile 65536\n";
  EXPECT_EQ(::mkfifo(t.fifo.c_str(), 0600), 0);
  return t;
}

void plant(Planted what, const Target& t, const std::string& at) {
  std::filesystem::remove(at);
  const std::string& to = what == Planted::LinkToFile ? t.file : what == Planted::LinkToFIFO ? t.fifo : t.missing;
  std::filesystem::create_symlink(to, at);
}

const schema::FileInfo* entry(const Collected& c, const std::string& path) {
  if (!c.Output) return nullptr;
  for (const auto& f : c.Output->Files) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

TEST(LinkedFilesTest, SystemFilesAreReadThroughLinksNodeFilesNever) {
  ScratchDir dir;
  const Target targets = makeTargets(dir);
  RelocatedEtcFs fs(dir.Path("root"));
  ASSERT_TRUE(fs.MkdirAll("/etc/security/limits.d", 0755));

  SimHost sim;
  const std::string master = *sim.world->AddNode("h1", {.role = "Master", .port = 3306, .layOut = true});
  auto w = sim.world->Read();
  ASSERT_TRUE(w);
  std::string datadir;
  for (const auto& n : w->hosts["h1"].nodes) {
    if (n.dravinId == master) datadir = n.datadir;
  }
  ASSERT_FALSE(datadir.empty());
  auto env = LocalEnv(fs);
  env.Ctl = sim.Client(testing::DravinctlSimPath());

  const std::string refusedLink = std::strerror(ELOOP);
  struct Case {
    const char* name;
    const char* collector;
    std::string planted;  // the host's path where the link is planted
    std::string entry;    // that file's entry in the collector's output
    Planted what;
    std::string body;  // "" when the entry has no body
    std::string err;   // the end of the entry's error; "" for none
  } cases[] = {
      {"limits.conf, a link to a file", "securityLimits", "/etc/security/limits.conf", "limits.conf",
       Planted::LinkToFile, "* hard nofile 65536\n", ""},
      {"limits.conf, a link to a FIFO", "securityLimits", "/etc/security/limits.conf", "limits.conf",
       Planted::LinkToFIFO, "", ": not a regular file"},
      {"limits.conf, a dangling link", "securityLimits", "/etc/security/limits.conf", "limits.conf",
       Planted::DanglingLink, "", ": no such file or directory"},
      {"limits.d, a link to a file", "securityLimits", "/etc/security/limits.d/90-linked.conf",
       "limits.d/90-linked.conf", Planted::LinkToFile, "* hard nofile 65536\n", ""},
      {"limits.d, a link to a FIFO", "securityLimits", "/etc/security/limits.d/90-linked.conf",
       "limits.d/90-linked.conf", Planted::LinkToFIFO, "", ": not a regular file"},
      {"limits.d, a dangling link", "securityLimits", "/etc/security/limits.d/90-linked.conf",
       "limits.d/90-linked.conf", Planted::DanglingLink, "", ": no such file or directory"},
      {"numactl.cnf, a link to a file", "dravinNumaConfig", datadir + "/numactl.cnf", "", Planted::LinkToFile, "",
       ": " + refusedLink},
      {"numactl.cnf, a link to a FIFO", "dravinNumaConfig", datadir + "/numactl.cnf", "", Planted::LinkToFIFO, "",
       ": " + refusedLink},
      {"numactl.cnf, a dangling link", "dravinNumaConfig", datadir + "/numactl.cnf", "", Planted::DanglingLink, "",
       ": " + refusedLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.what, targets, fs.at(c.planted));
    auto got = CollectorIndex().at(c.collector).Collect(Context::Background(), env, {});
    ASSERT_FALSE(got.Err) << got.Err->What();
    ASSERT_TRUE(got.Output);
    // The node-file entry is named after the node; it is the only one.
    const schema::FileInfo* f = c.entry.empty() ? &got.Output->Files.at(0) : entry(got, c.entry);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->SourcePath, c.planted);
    if (c.err.empty()) {
      EXPECT_EQ(f->Err, "");
      EXPECT_EQ(BodyText(*f), c.body);
    } else {
      EXPECT_TRUE(f->Err.ends_with(c.err)) << f->Err;
      EXPECT_EQ(f->Body, nullptr);
    }
    std::filesystem::remove(fs.at(c.planted));
  }
}

}  // namespace
}  // namespace rigkit::report::collectors
