// What a new node holds on the host's file system: its directories, its
// configuration file, and the files its server keeps there once it has run
// (command log, trace log, NUMA binding, a plan in the plan cache).
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "world.h"

namespace rigkit::testing::sim {

namespace {

// Makes `path` and its missing parents; the topmost directory that did not
// exist before goes to `made`.
Status MakeDirs(const std::string& path, std::vector<std::string>& made) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path top;
  for (fs::path p(path); p != p.root_path() && !fs::exists(p, ec); p = p.parent_path()) top = p;
  fs::create_directories(path, ec);
  if (ec) return Fail(Errorf("cannot create directory {}: {}", path, ec.message()));
  if (!top.empty()) made.push_back(top.string());
  return Ok();
}

// Writes a file the node's server would have made, unless something is
// there already (a test may have put its own).
Status WriteNew(const std::string& path, const std::string& text, std::vector<std::string>& made) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Ok();
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Fail(Errorf("cannot write {}", path));
  made.push_back(path);
  return Ok();
}

std::string Today() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

void RemovePaths(const std::vector<std::string>& paths) {
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    std::error_code ec;
    std::filesystem::remove_all(*it, ec);
  }
}

Status LayOutNodeFiles(Node& n) {
  for (const std::string* p : {&n.dravinConfig, &n.datadir, &n.plancachedir, &n.tracelogsdir, &n.auditlogsdir}) {
    if (p->empty() || p->front() != '/') return Fail(Errorf("{} must be an absolute path", *p));
  }
  struct stat st {};
  if (::stat(n.dravinConfig.c_str(), &st) == 0) {
    return Fail(Errorf("the configuration file {} already exists", n.dravinConfig));
  }
  std::vector<std::string> made;
  const std::string cnfDir = n.dravinConfig.substr(0, n.dravinConfig.rfind('/'));
  for (const std::string& dir : {n.datadir, n.plancachedir, n.tracelogsdir, n.auditlogsdir, cnfDir}) {
    if (dir.empty()) continue;
    if (Status s = MakeDirs(dir, made); !s) {
      RemovePaths(made);
      return s;
    }
  }
  std::string cnf = "[server]\n";
  for (const auto& [k, v] : n.config) cnf += k + " = " + v + "\n";
  const std::string now = Today();
  const std::string planDir = n.plancachedir + "/" + n.dravinId.substr(0, 10);
  const std::pair<std::string, std::string> files[] = {
      {n.dravinConfig, cnf},
      {n.tracelogsdir + "/command.log", now + " Q1: SELECT @@dravin_version as version\n"},
      {n.tracelogsdir + "/dravin.log", "0000000001 " + now + ".000001   INFO: Log opened\n"},
      {n.datadir + "/numactl.cnf", "--cpunodebind=0 --membind=0\n"},
      {planDir + "/select_version.plan", "SELECT @@dravin_version\n"},
  };
  if (Status s = MakeDirs(planDir, made); !s) {
    RemovePaths(made);
    return s;
  }
  for (const auto& [path, text] : files) {
    if (Status s = WriteNew(path, text, made); !s) {
      RemovePaths(made);
      return s;
    }
  }
  n.madePaths = std::move(made);
  return Ok();
}

}  // namespace rigkit::testing::sim
