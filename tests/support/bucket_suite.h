// One body of checks that every kind of bucket must pass.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backup/repository/backend.h"
#include "backup/repository/bucket.h"
#include "io/manager.h"
#include "io/streams.h"

namespace rigkit::backup::repository {

// An I/O manager whose output and log are kept for the test to read.
struct CapturedIO {
  std::shared_ptr<io::BufferWriter> out = std::make_shared<io::BufferWriter>();
  std::shared_ptr<io::BufferWriter> log = std::make_shared<io::BufferWriter>();
  io::Manager io{std::make_shared<io::StringReader>(""), out, log};
};

inline void PrintTo(const ListEntry& e, std::ostream* os) { *os << (e.IsDir ? "dir " : "") << e.Key; }

// The repository at `location` opened through its backend; a failure is
// reported to the test and gives none.
std::unique_ptr<Bucket> OpenRepository(const std::string& location);

// Every entry of a listing, or the first error as an entry "ERROR: <text>".
std::vector<ListEntry> ListAll(Bucket& b, const ListOptions& opts);

// Writes, reads, lists (over `many` keys, so paged stores give several
// pages), deletes and closes through `b`, which must start empty.
void ExerciseBucket(Bucket& b, int many);

}  // namespace rigkit::backup::repository
