/*
 * Gives each test a private directory tree and runs the built programs in it. The constructor
 * creates the tree and the environment that points into it, Write adds files, the two run methods
 * start a child with that environment, and the destructor deletes everything.
 */
#include "e2e/programs/run_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/program_home.h"
#include "support/secret_scan.h"

namespace rigkit::e2e {

std::string ProgramPath(const std::string& program) { return std::string(RIGKIT_BINARY_DIR) + "/src/" + program; }

Sandbox::Sandbox() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array, not a pointer
  // to a literal.
  char tmpl[] = "/tmp/rigkit_e2eXXXXXX";
  root_ = mkdtemp(tmpl);
  ::mkdir((root_ + "/run").c_str(), 0700);
  env = testing::ProgramHomeEnv(root_);
  ::mkdir((root_ + "/tmp").c_str(), 0700);
}

Sandbox::~Sandbox() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// Creates missing parent directories, replaces an existing file and returns the full path.
std::string Sandbox::Write(const std::string& rel, const std::string& text) const {
  std::string p = root_ + "/" + rel;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << text;
  return p;
}

ProgramResult Sandbox::Run(const std::string& program, const std::vector<std::string>& args) const {
  return testing::RunProcess(ProgramPath(program), args, {.env = env});
}

ProgramResult Sandbox::RunWithSecrets(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& secrets, const std::vector<std::string>& dirs,
                                      const std::string& input) const {
  // File times have the resolution of the file system's clock; a second
  // back keeps a file written at once after the start in the scan.
  const auto since = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
  // The verbosity flag goes before the caller's arguments, as a global flag ahead of the
  // subcommand.
  std::vector<std::string> all{"-vvv"};
  all.insert(all.end(), args.begin(), args.end());
  ProgramResult r = testing::RunProcess(ProgramPath(program), all, {.env = env, .input = input});
  std::vector<std::string> where{root_};
  where.insert(where.end(), dirs.begin(), dirs.end());
  for (const auto& hit : testing::FindSecretsInClear(secrets, r, where, since)) {
    // Not fatal, so every hit is reported and the caller still gets the result.
    ADD_FAILURE() << program << " leaked a secret: " << hit;
  }
  return r;
}

}  // namespace rigkit::e2e
