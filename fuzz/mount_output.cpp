// The reader of `mount` output over any text. It reads every line as the
// pattern below does over the whole text (its first reading, kept here as
// the reference), and every mount point it reads is found again by the path
// lookup, which ends for any path.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "report/collectors/shell_parsers.h"

namespace {

using rigkit::report::collectors::MountInfo;

// The entries, or the bad line's text.
struct Reading {
  std::vector<MountInfo> entries;
  std::optional<std::string> bad;
};

Reading byPattern(std::string_view text) {
  static const re2::RE2 re(R"((?m)^(.+) on (.+) type (.+) \((.*)\)$|^(.+)$)");
  Reading r;
  re2::StringPiece g[6];
  const re2::StringPiece all(text.data(), text.size());
  auto str = [](const re2::StringPiece& p) { return p.data() == nullptr ? std::string() : std::string(p); };
  for (std::size_t pos = 0; pos <= text.size();) {
    if (!re.Match(all, pos, text.size(), re2::RE2::UNANCHORED, g, 6)) break;
    if (!g[5].empty()) {
      r.bad = str(g[5]);
      return r;
    }
    r.entries.push_back(MountInfo{str(g[1]), str(g[2]), str(g[3]), str(g[4])});
    std::size_t end = static_cast<std::size_t>(g[0].data() - text.data()) + g[0].size();
    pos = g[0].empty() ? end + 1 : end;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = rigkit::fuzz::AsText(data, size);
  auto mounts = rigkit::report::collectors::parseMounts(text);
  const Reading want = byPattern(text);
  if (want.bad) {
    rigkit::fuzz::Check(!mounts && mounts.error().What() == "bad mount line '" + *want.bad + "'",
                        "a bad line is not refused as the pattern refuses it", *want.bad);
    return 0;
  }
  rigkit::fuzz::Check(mounts.has_value(), "a text the pattern reads is refused", std::string(text));
  rigkit::fuzz::Check(mounts->Entries == want.entries, "the entries differ from the pattern's", std::string(text));
  for (const auto& m : mounts->Entries) {
    rigkit::fuzz::Check(mounts->FindForPath(m.MountedOn).MountedOn == m.MountedOn, "a mount point is not found again",
                        m.MountedOn);
    (void)mounts->FindForPath(m.MountedOn + "/a/../b/./c");
    (void)mounts->FindForPath(m.Filesystem);
  }
  return 0;
}
