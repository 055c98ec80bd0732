/*
 * Treats paths as text: they are split at slashes into elements and put together again. CleanPath
 * produces the normal form that most of the other functions build on, and relative compares two
 * such forms element by element. Only AbsPath asks the system for anything, namely the working
 * directory. Symbolic links are not followed, so "a/../b" becomes "b" whatever "a" is.
 */
#include "util/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace rigkit::util {
namespace {

// The elements are views into `p`, so its text must outlive them. Runs of slashes yield no empty
// elements: "//a//b/" gives "a" and "b".
std::vector<std::string_view> splitElements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<std::string> relative(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) return ".";
  // As an element, "." would count as a directory to climb out of; cleared, base "." and target
  // "a/b" give "a/b".
  if (base == ".") base.clear();
  if (IsAbsPath(base) != IsAbsPath(targ)) return std::nullopt;
  auto b = splitElements(base);
  auto t = splitElements(targ);
  // Whole elements are compared, so "/a/bc" is not taken to lie under "/a/b"; the result there is
  // "../bc".
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (std::size_t i = common; i < b.size(); ++i) {
    // Climbing back out of a ".." would need the name of the directory it left, which the text
    // does not hold.
    if (b[i] == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (std::size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (auto e : splitElements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      // A ".." cancels the element before it, unless that is itself a kept "..". "a/../../b"
      // becomes "../b", while in "/../b" the ".." is dropped at the root, giving "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) s += '/';
    s += out[i];
  }
  return s.empty() ? "." : s;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts give the empty text, not the "." that CleanPath would return.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // An absolute `b` is appended like any other: "/x" and "/y" give "/x/y". ResolvePath therefore
  // tests for an absolute path before it calls this.
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" instead of ".". A trailing slash counts as an empty
  // last element: "a/b/" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small, so it is doubled and the call repeated; any other error
  // ends the attempt.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error(std::string("getwd: ") + std::strerror(errno)));
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), path);
}

std::string ResolvePath(std::string_view base, std::string_view path) {
  std::string p = CleanPath(path);
  if (IsAbsPath(p)) return p;
  if (path.empty()) return CleanPath(base);
  return JoinPath(base, p);
}

std::string RelativePath(std::string_view base, std::string_view path) {
  auto rel = relative(base, path);
  // For base "/a" and path "/b/c" the result "../b/c" is discarded and the path returned as given.
  // A bare ".." passes this test, as for base "/a/b" and path "/a".
  if (!rel || rel->starts_with("../")) return std::string(path);
  return *rel;
}

}  // namespace rigkit::util
