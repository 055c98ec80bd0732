// The numbers the report checkers read out of stored rows: counters as
// integers, latencies as floating-point numbers printed back in their
// shortest form, and the outliers among them. Each line of the input is
// one cell. A printed latency must read back as the same value, and every
// outlier must be one of the values.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "report/checkers/helpers/values.h"
#include "report/checkers/topology.h"
#include "util/number_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace helpers = rigkit::report::checkers::helpers;
  std::string_view text = rigkit::fuzz::AsText(data, size);
  std::vector<double> values;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view cell = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    auto n = helpers::ReadInt(cell);
    if (n.ok) {
      std::string_view digits = cell.front() == '+' ? cell.substr(1) : cell;
      auto again = rigkit::util::ParseInt64(digits);
      rigkit::fuzz::Check(again && *again == n.value, "an integer read differently", cell);
    } else {
      rigkit::fuzz::Check(n.value == 0 || n.value == INT64_MAX || n.value == INT64_MIN,
                          "a failed integer reading that is neither 0 nor a limit", cell);
    }

    // As the checkers read a value: a non-finite number is no reading.
    auto parsed = rigkit::util::ParseFloat64(cell);
    auto v = helpers::ReadFinite(cell);
    rigkit::fuzz::Check(v.has_value() == (parsed && std::isfinite(*parsed)), "a finite reading differs from its parse",
                        cell);
    if (!v) continue;
    std::string printed = helpers::FloatText(*v);
    if (std::isfinite(*v)) {
      auto back = rigkit::util::ParseFloat64(printed);
      rigkit::fuzz::Check(back && *back == *v, "a printed number that reads back differently", printed);
    }
    values.push_back(*v);
  }
  auto outliers = rigkit::report::checkers::FindOutliers(values);
  rigkit::fuzz::Check(outliers.has_value() == !values.empty(), "outliers of nothing, or none of something");
  if (outliers) {
    for (const auto* list : {&outliers->Mild, &outliers->Extreme}) {
      rigkit::fuzz::Check(std::is_sorted(list->begin(), list->end()), "outliers out of order");
      for (double o : *list) {
        rigkit::fuzz::Check(std::find(values.begin(), values.end(), o) != values.end(), "an outlier not among the values");
      }
    }
  }
  helpers::FloatMapText({{"h", values.empty() ? 0.0 : values.front()}});
  return 0;
}
