// The reader of a leaf's numactl.cnf (its cpunodebind and membind values)
// over any file body. A body that reads is exactly the one line the two
// values make, with only white space after it, and that line reads back to
// the same values; a file stored with an error gives that error.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_check.h"
#include "report/checkers/node_memory_numa.h"
#include "report/schema/collector_output.h"

namespace {

// Node "L"'s numactl.cnf with `body`.
std::map<std::string, rigkit::report::schema::FileInfo> numaConfigOfNodeL(const std::string& body) {
  namespace schema = rigkit::report::schema;
  std::map<std::string, schema::FileInfo> files;
  files["L"] = schema::FileInfo{"numactl.cnf", "/data/numactl.cnf", "", schema::NewBytesBody("numactl.cnf", body)};
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace checkers = rigkit::report::checkers;
  namespace schema = rigkit::report::schema;
  const std::string text(rigkit::fuzz::AsText(data, size));
  auto read = checkers::numaBindings(numaConfigOfNodeL(text), "L");

  std::map<std::string, schema::FileInfo> failed;
  failed["L"] = schema::FileInfo{"numactl.cnf", "/data/numactl.cnf", text, nullptr};
  auto refused = checkers::numaBindings(failed, "L");
  rigkit::fuzz::Check(!refused && (text.empty() || refused.error().What() == text),
                      "a file stored with an error was read, or gave another error", text);

  if (!read) return 0;
  const auto& [cpunodebind, membind] = *read;
  rigkit::fuzz::Check(!cpunodebind.empty() && !membind.empty(), "an empty binding value", text);
  rigkit::fuzz::Check(cpunodebind.find(' ') == std::string::npos && membind.find(' ') == std::string::npos,
                      "a binding value with a space", text);
  const std::string line = "--cpunodebind=" + cpunodebind + " --membind=" + membind;
  rigkit::fuzz::Check(text.starts_with(line) &&
                          text.find_first_not_of(" \t\r\n\v\f", line.size()) == std::string::npos,
                      "a body read to values that do not make it again", text);
  auto again = checkers::numaBindings(numaConfigOfNodeL(line), "L");
  rigkit::fuzz::Check(again && *again == *read, "the line of the values does not read back to them", line);
  return 0;
}
