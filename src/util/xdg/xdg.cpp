/*
 * Works out a user's directories from a home directory and the environment, and creates folders on
 * the way to a file. Resolver reads the variables once and keeps the outcome in a Dirs, so later
 * changes to the environment do not reach it. The config, data and cache lookups share one helper,
 * which makes the application's folder but not the file itself.
 */
#include "util/xdg/xdg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace rigkit::util::xdg {

namespace {

// A variable set to the empty string counts as unset, so an empty XDG_CACHE_HOME still gives the
// fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  return fallback;
}

std::string join(const std::string& a, const std::string& b) { return (std::filesystem::path(a) / b).string(); }

Status mkdirAll(const std::string& dir, mode_t mode) {
  // The common case, at every start: the directory is there already.
  struct stat whole {};
  if (::stat(dir.c_str(), &whole) == 0 && S_ISDIR(whole.st_mode)) return Ok();
  std::string cur;
  // Walks the path from the top, so parents exist before their children: "/a/b" visits "/", "/a"
  // and "/a/b".
  std::filesystem::path p(dir);
  for (const auto& part : p) {
    cur = cur.empty() ? part.string() : (std::filesystem::path(cur) / part).string();
    if (cur == "/") continue;
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(Errorf("mkdir {}: not a directory", cur));
      continue;
    }
    // Another process may make the same directory after the stat above; EEXIST is then as good as
    // success.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Errorf("mkdir {}: {}", cur, std::strerror(errno)));
    }
  }
  return Ok();
}

Result<std::string> resolveIn(const std::string& home, const std::string& app, const std::string& file,
                              const char* kind) {
  std::string folder = join(home, app);
  if (auto st = mkdirAll(folder, 0700); !st) {
    return Fail(Wrapf(st.error(), "failed to create {} directory {} for file {}", kind, folder, file));
  }
  return join(folder, file);
}

}  // namespace

Result<Dirs> Resolver(const std::string& homeIn, const std::string& appName) {
  std::string home = homeIn;
  struct stat st {};
  // HOME is consulted only when the given home cannot be examined; if HOME is empty as well, the
  // given path stays in use.
  if (::stat(home.c_str(), &st) != 0) {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') home = h;
  }
  Dirs d;
  d.appName_ = appName;
  d.cacheHome_ = envOr("XDG_CACHE_HOME", join(home, ".cache"));
  d.configHome_ = envOr("XDG_CONFIG_HOME", join(home, ".config"));
  d.dataHome_ = envOr("XDG_DATA_HOME", join(join(home, ".local"), "share"));
  d.runtimeDir_ = envOr("XDG_RUNTIME_DIR", "");
  return d;
}

Result<std::string> Dirs::ResolveConfig(const std::string& file) const {
  return resolveIn(configHome_, appName_, file, "config");
}
Result<std::string> Dirs::ResolveData(const std::string& file) const {
  return resolveIn(dataHome_, appName_, file, "data");
}
Result<std::string> Dirs::ResolveCache(const std::string& file) const {
  return resolveIn(cacheHome_, appName_, file, "cache");
}

Result<std::string> Dirs::RuntimeDir() const {
  // Unlike the other homes there is no default below the home directory, so an empty value is an
  // error.
  if (runtimeDir_.empty()) {
    return Fail(Error("cannot resolve runtime dir: XDG_RUNTIME_DIR not set and no override specified"));
  }
  if (auto st = MaybeMkdir(runtimeDir_, 0700); !st) return Fail(st.error());
  return runtimeDir_;
}

Status MaybeMkdir(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return Ok();
  // Only a missing entry leads to mkdir; other stat failures, such as a denied search permission,
  // are reported as they are.
  if (errno != ENOENT) return Fail(Errorf("stat {}: {}", dir, std::strerror(errno)));
  if (::mkdir(dir.c_str(), mode) != 0) {
    return Fail(Wrapf(Errorf("mkdir {}: {}", dir, std::strerror(errno)), "failed to create directory {}", dir));
  }
  return Ok();
}

}  // namespace rigkit::util::xdg
