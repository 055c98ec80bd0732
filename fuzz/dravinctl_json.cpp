// Every kind of JSON record the suite reads from dravinctl. The first byte
// picks the kind, the rest is the record's text. Any text reads into the
// record or fails with an error; a record that reads writes (in JSON and
// for people) and its JSON reads back to the same record.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dravinctl/outputv1/api_version.h"
#include "dravinctl/outputv1/describe_node.h"
#include "dravinctl/outputv1/env.h"
#include "dravinctl/outputv1/members.h"
#include "dravinctl/outputv1/nodes.h"
#include "dravinctl/outputv1/query.h"
#include "dravinctl/outputv1/secure.h"
#include "dravinctl/outputv1/simple.h"
#include "fuzz_check.h"

namespace {

namespace out = rigkit::dravinctl::outputv1;
using rigkit::Status;
using rigkit::fuzz::Check;
using rigkit::io::output::Format;

// Reads the text into a record of type T and checks the round trip.
template <class T, Status (T::*Read)(std::string_view) = &T::UnmarshalJSON>
void Kind(std::string_view text) {
  T record;
  if (!(record.*Read)(text)) return;
  (void)record.Format(Format::Human);
  auto json = record.Format(Format::JSON);
  Check(json.has_value(), "a record that was read cannot be written");
  T back;
  auto st = back.UnmarshalJSON(*json);
  Check(st.has_value(), "a written record does not read back", *json + (st ? "" : "\n" + st.error().What()));
  auto again = back.Format(Format::JSON);
  Check(again.has_value() && *again == *json, "a record does not read back to itself",
        *json + "\n--\n" + (again ? *again : std::string()));
}

const std::vector<void (*)(std::string_view)>& Kinds() {
  static const std::vector<void (*)(std::string_view)> kinds = {
      Kind<out::APIVersion>,
      Kind<out::APIVersion, &out::APIVersion::UnmarshalJSONOld>,
      Kind<out::DescribeNode>,
      Kind<out::Env>,
      Kind<out::ShowAggregators>,
      Kind<out::ShowLeaves>,
      Kind<out::ListNodes>,
      Kind<out::Query>,
      Kind<out::SecureKey>,
      Kind<out::SecureNodePassword>,
      Kind<out::CreateNode>,
      Kind<out::RegisterNode>,
      Kind<out::ListSyncVars>,
      Kind<out::Version>,
  };
  return kinds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Kinds()[data[0] % Kinds().size()](rigkit::fuzz::AsText(data + 1, size - 1));
  return 0;
}
