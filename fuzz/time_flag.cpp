// The time flag's reader (--since and the like): the four date and time
// forms and durations. Any text sets the flag or fails with an error; a
// time that sets the flag shows as a text that sets it to the same second.
// Durations and each form alone parse without fault, overflow included.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "util/pflag.h"
#include "util/time_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rigkit::fuzz::Check;
  namespace util = rigkit::util;
  const auto text = rigkit::fuzz::AsText(data, size);
  (void)util::ParseDuration(text);
  for (auto layout : {util::TimeLayout::DateTimeNumericZone, util::TimeLayout::DateTimeRFC3339,
                      util::TimeLayout::DateTimeLocal, util::TimeLayout::DateOnly}) {
    (void)util::ParseTime(layout, text);
  }
  util::PflagTime flag;
  if (!flag.Set(text)) {
    Check(!flag.IsSet(), "a failed Set left the flag set");
    return 0;
  }
  const std::string shown = flag.String();
  util::PflagTime again;
  Check(again.Set(shown).has_value(), "the shown time does not read back", shown);
  Check(again.String() == shown, "the shown time reads back as another", shown + "\n" + again.String());
  return 0;
}
