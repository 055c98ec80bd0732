// Keeps tests of the backup stores away from the machine's own cloud
// settings and from every public or link-local address.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rigkit::testing {

// A loopback address where nothing listens, for the store addresses a test
// did not point at a stand-in of its own.
inline constexpr const char* kClosedLoopback = "http://127.0.0.1:9";

// Clears the cloud variables the process inherited (AWS_*, AZURE_*,
// GOOGLE_*, GCE_*, CLOUDSDK_*), points the six store addresses at
// kClosedLoopback and HOME at a fresh temporary directory. Call once,
// before any test runs.
void IsolateCloudEnvironment();

// IsolateCloudEnvironment as a global test environment.
class CloudEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { IsolateCloudEnvironment(); }
};

// Written once in one test file of a test directory: every test of its
// executable then runs isolated. The variable's name is unique in its
// translation unit, so that files of a unity build may each hold one.
#define RIGKIT_CLOUD_ENV_CONCAT_(a, b) a##b
#define RIGKIT_CLOUD_ENV_NAME_(n) RIGKIT_CLOUD_ENV_CONCAT_(kCloudEnv, n)
#define RIGKIT_ISOLATE_CLOUD_ENVIRONMENT()                                              \
  [[maybe_unused]] static ::testing::Environment* const RIGKIT_CLOUD_ENV_NAME_(__COUNTER__) = \
      ::testing::AddGlobalTestEnvironment(new ::rigkit::testing::CloudEnvironment)

// The user's cache directory as the process started: XDG_CACHE_HOME, else
// ~/.cache of the HOME it was given.
const std::string& OriginalCacheDir();

// The temporary HOME set above.
const std::string& CloudTestHome();

// Sets (a value) or unsets (none) environment variables for its lifetime,
// then restores what was there.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace rigkit::testing
