/*
 * Supplies the collector tests with a simulated host, a local environment and a way to turn
 * collector outcomes into a readable report. Outcomes are written to an archive in a memory file
 * system, unpacked there and opened through the real reader, so tests cover the stored form too.
 */
#include "collect_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "report/collectors/body.h"
#include "report/schema/report_writer.h"
#include "report/schema/unpack.h"
#include "util/commander/exec_cmd.h"
#include "world.h"

namespace rigkit::report::collectors::testhelp {

SimHost::SimHost() {
  auto w = testing::DravinctlWorld::Create();
  EXPECT_TRUE(w) << w.error().What();
  world.emplace(std::move(*w));
  EXPECT_TRUE(world->AddHost("h1"));
  cfg = world->Dir() + "/dravinctl-h1.hcl";
  std::ofstream(cfg) << world->ConfigLine("h1") << "\n";
}

dravinctl::client::Client SimHost::Client(const std::string& binary) const {
  return dravinctl::client::Client::New(util::commander::LocalCommander(), {binary, cfg}, nullptr);
}

// An identifier that matches no node changes nothing and still returns Ok.
Status SimHost::SetDPid(const std::string& dravinId, std::int64_t pid) {
  return world->Update([&](testing::sim::World& w) {
    for (auto& n : w.hosts["h1"].nodes) {
      if (n.dravinId == dravinId) n.dpid = pid;
    }
    return Ok();
  });
}

// The environment keeps a pointer to fs, so the file system must outlive it.
driver::CollectorEnv LocalEnv(util::FileSystem& fs) {
  driver::CollectorEnv env;
  env.Exec = util::commander::LocalCommander();
  env.Fs = &fs;
  env.Version = "1.4.4";
  return env;
}

std::unique_ptr<schema::ReportReader> StoreAndOpen(util::MemFileSystem& store,
                                                   const std::map<std::string, Collected>& outcomes) {
  (void)store.RemoveAll("/report");
  (void)store.Remove("/report.tar.gz");
  {
    // The enclosing block destroys the writer and then the file before the archive is unpacked.
    auto out = store.OpenFile("/report.tar.gz", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(out);
    auto w = schema::ReportWriter::Create(**out, "report", "test", std::chrono::system_clock::now(), "1.4.4");
    EXPECT_TRUE(w);
    for (const auto& [id, c] : outcomes) {
      // A null pointer tells the writer that the outcome has no output or no error.
      auto s = (*w)->WriteCollector("h", id, c.Output ? &*c.Output : nullptr, c.Err ? &*c.Err : nullptr);
      EXPECT_TRUE(s) << s.error().What();
    }
    EXPECT_TRUE((*w)->Close());
  }
  EXPECT_TRUE(store.MkdirAll("/report", 0755));
  auto u = schema::UnpackReport(store, "/report.tar.gz", "/report");
  EXPECT_TRUE(u) << (u ? "" : u.error().What());
  auto r = schema::NewReportReader(store, "/report");
  EXPECT_TRUE(r);
  return r ? std::move(*r) : nullptr;
}

std::vector<std::string> FilePaths(const Collected& c) {
  std::vector<std::string> out;
  if (c.Output) {
    for (const auto& f : c.Output->Files) out.push_back(f.Path);
  }
  return out;
}

// Absent bodies and read errors become marker text, so callers can compare one string in every
// case.
std::string BodyText(const schema::FileInfo& f) {
  if (!f.Body) return "<none>";
  auto b = ReadBody(*f.Body);
  return b ? *b : "<error " + b.error().What() + ">";
}

// old_ stays empty when PATH was unset, which lets the destructor unset it again instead of
// leaving it empty. The change affects the whole process, so nested instances must end in reverse
// order.
ScopedPath::ScopedPath(const std::string& path) {
  if (const char* p = std::getenv("PATH")) old_ = p;
  ::setenv("PATH", path.c_str(), 1);
}

ScopedPath::~ScopedPath() {
  if (old_) {
    ::setenv("PATH", old_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

}  // namespace rigkit::report::collectors::testhelp
