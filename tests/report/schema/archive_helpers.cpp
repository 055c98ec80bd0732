/*
 * Reads a gzipped tar back into memory and finds an executable by name, for tests that check
 * archives or run an outside tool. Neither helper hands back a Result: a reading failure becomes
 * part of the returned list, and a missing program becomes a gtest failure.
 */
#include "archive_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "report/schema/targz.h"

namespace rigkit::report::schema::testhelp {

std::vector<Entry> ReadEntries(util::FileSystem& fs, const std::string& archive) {
  std::vector<Entry> out;
  auto f = fs.OpenFile(archive, O_RDONLY, 0);
  if (!f) return {{"<error>", f.error().What()}};
  auto r = TarGzReader::Open(**f);
  if (!r) return {{"<error>", r.error().What()}};
  for (;;) {
    auto e = (*r)->Next();
    if (!e) {
      out.push_back({"<error>", e.error().What()});
      return out;
    }
    if (!*e) return out;
    Entry entry{(*e)->name, ""};
    char buf[4096];
    for (;;) {
      auto n = (*r)->Read(std::span<char>(buf, sizeof buf));
      if (!n) {
        // The bytes read before the failure are kept: the partial entry goes in first, the error
        // after it.
        out.push_back(entry);
        out.push_back({"<error>", n.error().What()});
        return out;
      }
      if (*n == 0) break;
      entry.data.append(buf, *n);
    }
    out.push_back(std::move(entry));
  }
}

std::string Program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    // The last directory has no colon behind it, so it ends with the string; start then becomes
    // size + 1 and the loop stops.
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  ADD_FAILURE() << "the program " << name << " is needed by this test and is not installed";
  return name;
}

}  // namespace rigkit::report::schema::testhelp
