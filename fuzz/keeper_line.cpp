// The rest of the line by which a host's shell says it left a lock to a
// keeper: the keeper's file and process number. Reading never faults, and
// what it reads is an absolute path on one line and a number that the
// line holds as they were read.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "rigkit/system/connection/host_lock.h"

using rigkit::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = rigkit::fuzz::AsText(data, size);
  auto read = rigkit::system::connection::ReadKeeperLine(text);
  if (!read) return 0;
  Check(read->file.starts_with('/'), "a keeper's file that is not an absolute path");
  Check(read->file.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos,
        "a keeper's file that is not one line");
  Check(!read->pid.empty() && read->pid.find_first_not_of("0123456789") == std::string::npos,
        "a keeper's process that is not a number");
  Check(text.find(read->file + " " + read->pid) != std::string_view::npos, "a keeper the line does not hold");
  return 0;
}
