// The hosts file of setup-cluster: its sections, then each address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deploy/cmd/setup_hosts.h"
#include "fuzz_check.h"

// Parses the input as a hosts file and, if it is accepted, checks its section counts and then
// reads each section's addresses; aggregators alone may be empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hosts = rigkit::deploy::cmd::ParseHostsFile(text);
  if (!hosts) return 0;
  rigkit::fuzz::Check(hosts->Master.size() == 1, "a hosts file passed without exactly one master");
  rigkit::fuzz::Check(!hosts->Leaves.empty(), "a hosts file passed without leaves");
  for (const auto* list : {&hosts->Master, &hosts->Aggregators, &hosts->Leaves}) {
    auto parsed = rigkit::deploy::cmd::parseHostAddressStrings(*list);
    // A list whose addresses are refused passes; one that parses must keep its count, so three
    // strings give three addresses, duplicates included.
    if (parsed) rigkit::fuzz::Check(parsed->size() == list->size(), "addresses were lost or added");
  }
  return 0;
}
