#include "e2e/report/report_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/program_home.h"
#include "support/ssh_hosts.h"
#include "util/text.h"

namespace rigkit::e2e::report {

std::string ReportPath() { return std::string(RIGKIT_BINARY_DIR) + "/src/dravin-report"; }

ReportHome::ReportHome(bool rootAllowed) {
  char tmpl[] = "/tmp/rigkit-report-XXXXXX";
  root_ = ::mkdtemp(tmpl);
  ::chmod(root_.c_str(), 0755);
  for (const char* d : {"/run", "/tmp", "/config", "/config/dravin-rigkit", "/data", "/cache", "/work"}) {
    ::mkdir((root_ + d).c_str(), 0700);
  }
  ::chmod((root_ + "/work").c_str(), 0755);
  if (rootAllowed) std::ofstream(root_ + "/config/dravin-rigkit/rigkit.hcl") << "version = 1\n\nuser = \"root\"\n";
  env = testing::ProgramHomeEnv(root_);
}

ReportHome::~ReportHome() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

testing::ProcessResult ReportHome::Run(const std::vector<std::string>& args) const {
  return testing::RunProcess(ReportPath(), args, {.env = env, .dir = Work()});
}

std::vector<std::string> ArchiveEntries(const std::string& archive) {
  auto out = testing::RunLocal("tar", {"-tzf", archive});
  if (!out) return {"<" + out.error().What() + ">"};
  std::vector<std::string> lines;
  for (auto& l : util::SplitText(*out, '\n')) {
    if (!l.empty()) lines.push_back(std::string(l));
  }
  return lines;
}

std::string ArchiveEntry(const std::string& archive, const std::string& entry) {
  auto out = testing::RunLocal("tar", {"-xzOf", archive, entry});
  return out ? *out : "<" + out.error().What() + ">";
}

nlohmann::json ArchiveIndex(const std::string& archive) {
  for (const auto& e : ArchiveEntries(archive)) {
    auto slash = e.find('/');
    if (slash != std::string::npos && e.substr(slash + 1) == "index.json") {
      return nlohmann::json::parse(ArchiveEntry(archive, e), nullptr, false);
    }
  }
  return nullptr;
}

}  // namespace rigkit::e2e::report
