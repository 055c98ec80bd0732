/*
 * Counts the processors of the host behind a runner: `nproc --all` is tried first, and any
 * failure, unreadable output included, falls back to counting lines of /proc/cpuinfo. The error of
 * `nproc` is then dropped, so a caller sees only that of `cat`.
 */
#include "util/cpu/cpu.h"

#include <charconv>
#include <string_view>

namespace rigkit::util::cpu {

namespace {

// The result points into `s`, so the text behind it must outlive it.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

Result<int> countCoresWithNproc(const Context& ctx, const commander::Commander& exec) {
  auto c = commander::RunCaptured(ctx, exec, "nproc", {"--all"});
  if (!c.result.ok()) return Fail(c.result.error());
  std::string_view t = trim(c.stdout_text);
  int n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be one number that fits an int: "8\n" is trimmed and gives 8, while "8
  // cores" stops at the blank and is refused.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    return Fail(Errorf("unexpected output of nproc: {}", t));
  }
  return n;
}

Result<int> countCoresWithCat(const Context& ctx, const commander::Commander& exec) {
  auto c = commander::RunCaptured(ctx, exec, "cat", {"/proc/cpuinfo"});
  if (!c.result.ok()) return Fail(c.result.error());
  int n = 0;
  std::string_view rest = c.stdout_text;
  while (!rest.empty()) {
    size_t i = rest.find('\n');
    std::string_view line = rest.substr(0, i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("processor")) ++n;
    // A last line without a newline has been counted by now. A text with no matching line gives 0,
    // not an error.
    if (i == std::string_view::npos) break;
    rest.remove_prefix(i + 1);
  }
  return n;
}

}  // namespace

Result<int> CountCores(const Context& ctx, const commander::Commander& exec) {
  if (auto n = countCoresWithNproc(ctx, exec)) return n;
  return countCoresWithCat(ctx, exec);
}

}  // namespace rigkit::util::cpu
