/*
 * Rewrites the process environment so that tests do not see inherited cloud settings, and lets a
 * test change variables for a scope. IsolateCloudEnvironment settles OriginalCacheDir first,
 * because that value is computed once from the environment at its first call; only then does it
 * sweep variables and replace HOME. The new HOME is also kept in a function-local static, which
 * CloudTestHome returns and which is empty before the isolation has run.
 */
#include "support/cloud_env.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace rigkit::testing {
namespace {

std::string& home() {
  static std::string h;
  return h;
}

std::string startCacheDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg != '\0') return xdg;
  const char* h = std::getenv("HOME");
  return std::string(h != nullptr ? h : "") + "/.cache";
}

}  // namespace

const std::string& OriginalCacheDir() {
  static const std::string dir = startCacheDir();
  return dir;
}

void IsolateCloudEnvironment() {
  (void)OriginalCacheDir();
  // Loopback stand-ins are reached directly, whatever proxy the machine sets.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // Names are collected first and unset afterwards, because unsetenv may shift the entries of
  // environ while the loop walks it.
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string name(entry.substr(0, entry.find('=')));
    for (const char* p : {"AWS_", "AZURE_", "GOOGLE_", "GCE_", "CLOUDSDK_", "DRAVIN_AZURE_", "DRAVIN_GCS_",
                          "DRAVIN_GCE_", "DRAVIN_AWS_", "DRAVIN_GOOGLE_"}) {
      if (name.starts_with(p)) names.push_back(name);
    }
  }
  for (const auto& n : names) unsetenv(n.c_str());
  // This must follow the sweep, whose DRAVIN_ prefixes match these names too.
  for (const char* s : {"DRAVIN_AZURE_BLOB_ENDPOINT", "DRAVIN_GCS_ENDPOINT", "DRAVIN_GCE_METADATA_HOST",
                        "DRAVIN_AWS_STS_ENDPOINT", "DRAVIN_AWS_METADATA_ENDPOINT", "DRAVIN_GOOGLE_TOKEN_ENDPOINT"}) {
    setenv(s, kClosedLoopback, 1);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rigkit-cloud-home-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for the test HOME");
  home() = tmpl;
  setenv("HOME", tmpl.c_str(), 1);
}

const std::string& CloudTestHome() { return home(); }

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // An unset variable is saved as nullopt and an empty one as an empty string, so the destructor
    // can tell them apart.
    saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

}  // namespace rigkit::testing
