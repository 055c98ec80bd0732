// The check that a run of a program leaks none of its secrets: each secret
// (a sudo password, a root password before it is sealed, a cloud key) is
// looked for in clear in the run's standard output and standard error and
// in every file the run wrote below the given directories.
//
//   const auto since = std::filesystem::file_time_type::clock::now();
//   auto r = RunProcess(program, {"-vvv", ...});
//   EXPECT_THAT(FindSecretsInClear({password}, r, {home}, since), IsEmpty());
//
// e2e::Sandbox::RunWithSecrets (e2e/programs/run_program.h) does all of
// that for the programs of the suite.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace rigkit::testing {

// Where a secret stands in clear: "standard error", "standard output" or a
// file's path, followed by the secret's position in it. Files changed
// before `since` are left alone (they were there before the run); an empty
// secret is never looked for.
std::vector<std::string> FindSecretsInClear(const std::vector<std::string>& secrets, const ProcessResult& run,
                                            const std::vector<std::string>& dirs,
                                            std::filesystem::file_time_type since);

}  // namespace rigkit::testing
