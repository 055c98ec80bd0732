// Reading and changing a world directory safely from many processes.
//
// Every change is a transaction: take the world's lock file, read
// world.json, change it, write it back through a temporary file and a
// rename, release the lock. Simulated hosts run in parallel, so nothing
// reads or writes world.json outside a transaction.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "world.h"

namespace rigkit::testing::sim {

inline constexpr const char* kWorldFile = "world.json";
inline constexpr const char* kLockFile = "world.lock";
inline constexpr const char* kCallLog = "calls.jsonl";
// The number of the last logged call, with its own lock: calls logged
// under a shared world lock take their numbers one at a time.
inline constexpr const char* kCallSeq = "calls.seq";
// When each logged call ended: one {"seq", "endUs"} line per call.
inline constexpr const char* kCallEnds = "call_ends.jsonl";

class WorldStore {
 public:
  explicit WorldStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }

  // Makes the directory and an empty world when there is none yet.
  Status Init() const;

  // Runs `fn` on the world under the lock and writes the world back when
  // `fn` succeeds; a failing `fn` leaves the file as it was.
  Status Update(const std::function<Status(World&)>& fn) const;

  // Runs `fn` under the lock and writes the world back only when `fn`
  // succeeds with true (it changed something).
  Status UpdateIf(const std::function<Result<bool>(World&)>& fn) const;

  // Reads the world under the lock.
  Result<World> Read() const;

  // Runs `fn` on the world under a lock shared with other readers; changes
  // `fn` makes are not written back.
  Status ReadShared(const std::function<Status(World&)>& fn) const;

  // Appends one line to the call log with the next sequence number as its
  // "seq" and the time as its "startUs" (the caller holds the world lock,
  // exclusive or shared); the number.
  Result<int64_t> AppendCall(nlohmann::json entry) const;
  // Records that call `seq` ended now (any lock, or none).
  Status AppendCallEnd(int64_t seq) const;

  // Every logged call, oldest first, with its "endUs" once it ended.
  Result<std::vector<nlohmann::json>> ReadCalls() const;

 private:
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace rigkit::testing::sim
