#include "util/open_file_limit.h"

#include <atomic>

namespace rigkit::util {

namespace {

// Written once before the limit changes, read by children that share this
// process's memory between clone and exec: plain atomics, no lock.
std::atomic<bool> g_kept{false};
std::atomic<rlim_t> g_soft{0};

}  // namespace

void RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  if (!g_kept.load()) {
    g_soft.store(limit.rlim_cur);
    g_kept.store(true);
  }
  struct rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &raised);
}

bool OpenFileLimitForChildren(rlim_t& soft) {
  if (!g_kept.load()) return false;
  soft = g_soft.load();
  return true;
}

}  // namespace rigkit::util
