// The login user's identity as a master's session reports it after "ping".
// Reading never faults; a read that is not done leaves no identity; a read
// identity comes from a record that lies within the text and within the
// longest record allowed; and the text's end cannot change what a done read
// decided, so that output arriving in pieces reads as it does whole.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "ssh/login_identity.h"

using rigkit::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = rigkit::fuzz::AsText(data, size);
  auto read = rigkit::ssh::ReadLoginIdentity(text);
  if (!read.done) {
    Check(!read.identity && read.length == 0, "a read still waiting gave a record");
    Check(text.size() < rigkit::ssh::kMaxLoginIdentityRecord, "a read waits past the longest record");
  }
  if (read.identity) {
    Check(read.length > 0 && read.length <= text.size(), "an identity without its record");
    Check(!read.identity->Groups.empty(), "an identity without groups");
  }
  Check(read.length <= text.size() && read.length <= rigkit::ssh::kMaxLoginIdentityRecord,
        "a record longer than allowed or than the text");
  if (read.length > 0) {
    Check(text.substr(0, read.length).ends_with("\n"), "a record that does not end its line");
    // What follows a whole record is not part of it.
    auto whole = rigkit::ssh::ReadLoginIdentity(text.substr(0, read.length));
    Check(whole.done && whole.length == read.length && whole.identity == read.identity,
          "a record reads differently without what follows it");
  }
  // Every shorter piece either waits or decides as the whole does.
  for (size_t cut = 0; cut < text.size() && cut < 256; ++cut) {
    auto part = rigkit::ssh::ReadLoginIdentity(text.substr(0, cut));
    if (!part.done) continue;
    Check(read.done && part.identity == read.identity && part.length == read.length,
          "a piece of the output decided otherwise than the whole");
  }
  return 0;
}
