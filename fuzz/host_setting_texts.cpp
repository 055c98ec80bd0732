// The readers of a host's stored settings over any text: the selected
// transparent huge page option and the open-files limit of `ulimit -a`.
// Each gives a value or an error; a selected option is never empty.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "report/checkers/host_cpu_kernel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = rigkit::fuzz::AsText(data, size);
  auto option = rigkit::report::checkers::parseTransparentHugepage(text);
  if (option) rigkit::fuzz::Check(!option->empty(), "an empty selected option");
  auto limit = rigkit::report::checkers::parseUlimitForOpenFiles(text);
  if (limit) rigkit::fuzz::Check(*limit >= 0, "a negative open-files limit");
  return 0;
}
