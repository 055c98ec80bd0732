#include "e2e/programs/run_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace rigkit::e2e {

std::string ProgramPath(const std::string& program) { return std::string(RIGKIT_BINARY_DIR) + "/src/" + program; }

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/rigkit_e2eXXXXXX";
  root_ = mkdtemp(tmpl);
  ::mkdir((root_ + "/run").c_str(), 0700);
  env["HOME"] = root_;
  env["XDG_CONFIG_HOME"] = root_ + "/config";
  env["XDG_DATA_HOME"] = root_ + "/data";
  env["XDG_CACHE_HOME"] = root_ + "/cache";
  env["XDG_RUNTIME_DIR"] = root_ + "/run";
  env["TMPDIR"] = root_ + "/tmp";
  ::mkdir((root_ + "/tmp").c_str(), 0700);
}

Sandbox::~Sandbox() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string Sandbox::Write(const std::string& rel, const std::string& text) const {
  std::string p = root_ + "/" + rel;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << text;
  return p;
}

ProgramResult Sandbox::Run(const std::string& program, const std::vector<std::string>& args) const {
  return testing::RunProcess(ProgramPath(program), args, {.env = env});
}

}  // namespace rigkit::e2e
