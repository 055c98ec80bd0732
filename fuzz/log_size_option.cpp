// The size values of the log options (--opt dravinCommandLogs.commandLogSize=…,
// dravinTracelogs.tracelogSize=…): any text gives a size or an error, never
// a fault; a size read shows through HumanSize without fault.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "report/collectors/node_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace collectors = rigkit::report::collectors;
  const auto text = rigkit::fuzz::AsText(data, size);
  for (auto parse : {collectors::parseCommandLogSize, collectors::parseTracelogSize}) {
    if (auto bytes = parse(text)) (void)collectors::HumanSize(*bytes);
  }
  return 0;
}
