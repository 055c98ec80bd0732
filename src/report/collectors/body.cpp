#include "report/collectors/body.h"

namespace rigkit::report::collectors {

Result<std::string> ReadBody(util::File& body) {
  // Bodies that cannot seek are read from where they stand.
  (void)body.Seek(0, SEEK_SET);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = body.Read(std::span<char>(buf, sizeof buf));
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace rigkit::report::collectors
