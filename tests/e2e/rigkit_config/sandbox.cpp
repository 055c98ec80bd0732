/*
 * Gives each Sandbox a temporary directory tree and runs the program with an environment built
 * from its root. The constructor makes the tree before anything is written into it, and the
 * destructor removes it. Together calls Program from several threads, which share env, so env must
 * not be changed while they run.
 */
#include "e2e/rigkit_config/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/program_home.h"

namespace rigkit::e2e::hostreg {

namespace {

std::string programPath() { return std::string(RIGKIT_BINARY_DIR) + "/src/dravin-rigkit-config"; }

}  // namespace

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/rigkit_hostregXXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array rather than a literal.
  root_ = mkdtemp(tmpl);
  ::chmod(root_.c_str(), 0755);
  for (const char* d : {"/run", "/tmp", "/config", "/data", "/cache"}) ::mkdir((root_ + d).c_str(), 0700);
  env = testing::ProgramHomeEnv(root_);
  // The suite refuses to run as root unless its configuration says so.
  if (::geteuid() == 0) Write("config/dravin-rigkit/rigkit.hcl", "version = 1\n\nuser = \"root\"\n");
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

// Takes a path relative to the root, creates missing parents, replaces existing content and
// returns the full path.
std::string Sandbox::Write(const std::string& rel, const std::string& text) const {
  std::string p = root_ + "/" + rel;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << text;
  return p;
}

// Takes the path as given, unlike Write; a file that cannot be opened reads as empty text.
std::string Sandbox::Read(const std::string& path) const {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Run Sandbox::Program(const std::vector<std::string>& args, const std::string& input) const {
  return testing::RunProcess(programPath(), args, {.env = env, .input = input});
}

std::vector<Run> Sandbox::Together(const std::vector<std::vector<std::string>>& argsList) const {
  // Sized up front so each thread fills its own slot without a lock, and result i belongs to
  // argsList[i].
  std::vector<Run> runs(argsList.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < argsList.size(); ++i) {
    threads.emplace_back([this, &runs, &argsList, i] { runs[i] = Program(argsList[i]); });
  }
  for (auto& t : threads) t.join();
  return runs;
}

}  // namespace rigkit::e2e::hostreg
