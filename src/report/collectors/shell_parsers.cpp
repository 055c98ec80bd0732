/*
 * Turns what df, free, lsblk, mount, numactl and sysctl printed on a host into typed records. A
 * reader fetches the recorded stdout of its collector, passes on the error if that fails, and
 * hands the text to a parser that needs no report and so works on a plain string. The regular
 * expressions live in one shared static and are walked by eachMatch; the rest is split by hand.
 * Parsing of df, free, mount and numactl text stops at the first unusable value and drops what it
 * had read, while parseSysctl skips lines it cannot split.
 */
#include "report/collectors/shell_parsers.h"

#include <re2/re2.h>

#include <cmath>
#include <optional>

#include "report/collectors/catalogue.h"
#include "report/collectors/shell.h"
#include "util/fatal.h"
#include "util/number_text.h"
#include "util/path.h"
#include "util/text.h"

namespace rigkit::report::collectors {
namespace {

// In the df and mount patterns the second alternative takes a whole line that the first could not
// split, so a non-empty last group (13 for df, 5 for mount) marks a bad line. The numactl pattern
// has no such alternative: lines of another form are passed over. Adding a group before the last
// one shifts the numbers used by the parsers.
struct Patterns {
  re2::RE2 parseDf{
      R"((?m)^(.+?)\s+([0-9]+)(?:[.,]([0-9]+))?([KMGTPE])?\s+([0-9]+)(?:[.,]([0-9]+))?([KMGTPE])?\s+([0-9]+)(?:[.,]([0-9]+))?([KMGTPE])?\s+([0-9]+)%\s+(.+)$|^(.+)$)"};
  re2::RE2 dfHeader{R"(^Filesystem\s+Size\s+Used\s+Avail\s+Use%\s+Mounted on$)"};
  re2::RE2 hostDiskType{"0"};
  re2::RE2 parseMounts{R"((?m)^(.+) on (.+) type (.+) \((.*)\)$|^(.+)$)"};
  re2::RE2 numactlNodeLine{R"((?m)^node\s+(?P<index>\d+)\s+(?P<key>\w+):\s*(?P<value>[\s\w]*)$)"};

  Patterns() {
    // A pattern has to be listed here to be checked; RE2 reports a bad one through ok() and throws
    // nothing.
    for (const re2::RE2* re : {&parseDf, &dfHeader, &hostDiskType, &parseMounts, &numactlNodeLine}) {
      if (!re->ok()) util::Fatal("bad pattern " + re->pattern() + ": " + re->error());
    }
  }
};

// The static is built on the first call, and C++ lets one thread build it while others wait. Later
// calls share the compiled patterns.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// A group that took no part in the match has a null data pointer; it becomes an empty view, so
// callers test for empty alone.
std::string_view piece(const re2::StringPiece& p) { return p.data() == nullptr ? std::string_view() : std::string_view(p.data(), p.size()); }

// Calls `fn` with the groups of every match of `re` in `text`, left to
// right; `fn` returns false to stop. `groups` holds group 0 and the rest.
template <class Fn>
void eachMatch(const re2::RE2& re, std::string_view text, std::vector<re2::StringPiece>& groups, Fn&& fn) {
  groups.assign(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1, {});
  std::size_t pos = 0;
  const re2::StringPiece all(text.data(), text.size());
  while (pos <= text.size()) {
    if (!re.Match(all, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) return;
    if (!fn()) return;
    // The search goes on in the whole text from an offset, not in a cut-off remainder, so "^"
    // still sees the byte before the offset and does not match in mid-line.
    std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    // An empty match would be found again at the same place, so the position moves one byte past
    // it and the loop ends.
    pos = groups[0].empty() ? end + 1 : end;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Result<std::string> stdoutOf(const std::string& id, schema::ReportReader& report, const std::string& host) {
  auto out = MakeShellReader(id)(report, host);
  if (!out) return Fail(out.error());
  return std::move(out->Stdout);
}

}  // namespace

// Called ahead of the first parse, this moves the cost of compiling, and the stop on a bad
// pattern, to a moment the caller picks.
void CompileShellOutputPatterns() { (void)patterns(); }

// The captures "1", "5", "G" give 1.5 * 1024^3 = 1610612736. An empty unit means the number is
// taken as bytes, and empty decimals leave a text such as "20.".
Result<double> scaleDfSizeCaptures(std::string_view whole, std::string_view decimals, std::string_view unit) {
  double scale = 1;
  if (!unit.empty()) {
    static constexpr std::string_view units = "KMGTPE";
    auto at = units.find(unit);
    if (unit.size() != 1 || at == std::string_view::npos) return Fail(Errorf("invalid unit '{}'", unit));
    // The position in the unit list gives the power: K is at 0 and scales by 1024^1, G is at 2 and
    // scales by 1024^3.
    scale = std::pow(1024.0, static_cast<double>(at + 1));
  }
  std::string number(whole);
  number += ".";
  number += decimals;
  auto value = util::ParseFloat64(number);
  if (!value) return Fail(value.error());
  // Fractions of a byte are cut off, not rounded: "1.1K" is 1126.4 and becomes 1126.
  return std::trunc(*value * scale);
}

Result<std::vector<DfInfo>> parseDf(std::string_view text) {
  const auto& re = patterns().parseDf;
  std::vector<re2::StringPiece> g;
  std::vector<DfInfo> rows;
  std::optional<Error> failure;
  bool first = true;
  eachMatch(re, text, g, [&] {
    // The header has no digits where the row pattern wants sizes, so it arrives in group 13 like a
    // bad line. It is accepted as the first match alone; a second header further down is an error.
    if (first) {
      first = false;
      if (!piece(g[13]).empty() && re2::RE2::FullMatch(g[13], patterns().dfHeader)) return true;
    }
    if (!piece(g[13]).empty()) {
      failure = Errorf("bad df line '{}'", piece(g[13]));
      return false;
    }
    DfInfo row;
    // Three groups belong to one size: whole part, decimals and unit. They start at 2, 5 and 8,
    // which leaves 11 for the percentage and 12 for the mount point.
    struct Size {
      double* out;
      int group;
      const char* name;
    } sizes[] = {{&row.Size, 2, "Size"}, {&row.Used, 5, "Used"}, {&row.Avail, 8, "Avail"}};
    for (const auto& s : sizes) {
      auto whole = piece(g[s.group]), dec = piece(g[s.group + 1]), unit = piece(g[s.group + 2]);
      auto v = scaleDfSizeCaptures(whole, dec, unit);
      if (!v) {
        failure = Wrapf(v.error(), "impossible error parsing df {} captures ('{}', '{}', '{}')", s.name, whole, dec, unit);
        return false;
      }
      *s.out = *v;
    }
    auto pct = util::ParseUint32(piece(g[11]));
    if (!pct) {
      failure = Wrapf(pct.error(), "impossible error parsing df UsePercent capture ('{}')", piece(g[11]));
      return false;
    }
    row.UsePercent = *pct;
    row.Filesystem = std::string(piece(g[1]));
    row.MountedOn = std::string(piece(g[12]));
    rows.push_back(std::move(row));
    return true;
  });
  // The callback can only stop the walk, so the error waits in `failure` until here; the rows read
  // before it are not returned.
  if (failure) return Fail(std::move(*failure));
  return rows;
}

Result<std::vector<DfInfo>> DFReader(schema::ReportReader& report, const std::string& host) {
  auto text = stdoutOf(ids::DF, report, host);
  if (!text) return Fail(text.error());
  return parseDf(*text);
}

// Reads the second line alone, the first being the column titles. After an optional "Mem:" it must
// hold exactly six numbers, so output with fewer or more columns is refused, not read into the
// wrong fields.
Result<Mem> parseFree(std::string_view text) {
  auto lines = util::SplitText(text, '\n');
  if (lines.size() < 2) return Fail(Error("unxpected format"));
  std::string_view line = lines[1];
  if (line.starts_with("Mem:")) line.remove_prefix(4);
  auto words = util::Fields(line);
  if (words.size() != 6) return Fail(Error("unxpected format"));
  Mem mem;
  struct Field {
    std::int64_t* out;
    const char* name;
  } order[] = {{&mem.Total, "total"},   {&mem.Used, "used"},           {&mem.Free, "free"},
               {&mem.Shared, "shared"}, {&mem.BuffCache, "buff/cache"}, {&mem.Available, "available"}};
  // The words are matched to fields by position, so `order` has to follow the column order of the
  // output.
  for (std::size_t k = 0; k < 6; ++k) {
    auto v = util::ParseInt64(words[k]);
    if (!v) return Fail(Wrapf(v.error(), "failed to parse {} memory as int", order[k].name));
    *order[k].out = *v;
  }
  return mem;
}

Result<Mem> FreeReader(schema::ReportReader& report, const std::string& host) {
  auto text = stdoutOf(ids::Free, report, host);
  if (!text) return Fail(text.error());
  return parseFree(*text);
}

// The search is not anchored: one "0" in the text is enough, and empty text gives false.
bool hasNonRotationalDisk(std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), patterns().hostDiskType);
}

Result<bool> HostDiskTypeReader(schema::ReportReader& report, const std::string& host) {
  auto out = LsBlkRotaReader(report, host);
  if (!out) return Fail(out.error());
  return hasNonRotationalDisk(out->Stdout);
}

namespace {

// One line of `mount` read as the pattern reads it, without its
// backtracking, which cost most of the time on long outputs: the pattern's
// greedy groups take the last " (" before the closing ")", then the last
// " type " before that which leaves the type non-empty, then the last " on "
// which leaves the device and the mount point non-empty. Only for lines
// of ASCII, where every byte but a line feed is a character to the pattern.
std::optional<MountInfo> splitMountLine(std::string_view line) {
  // For "/dev/sda1 on / type ext4 (rw)" n is 29, k is 24, j is 14 and i is 9, which yields
  // "/dev/sda1", "/", "ext4" and "rw". The start given to each rfind keeps room for the part that
  // must not be empty; the options may be empty, as in "()".
  const std::size_t n = line.size();
  if (n < 2 || line[n - 1] != ')') return std::nullopt;
  // " (" with its "(" before the closing ")".
  std::size_t k = n >= 3 ? line.rfind(" (", n - 3) : std::string_view::npos;
  // No earlier " (" needs a try: moving a separator to the left only leaves less room for those
  // before it. The same holds for " type " and " on ".
  if (k == std::string_view::npos) return std::nullopt;
  // " type " with at least one character of type before " (".
  if (k < 7) return std::nullopt;
  std::size_t j = line.rfind(" type ", k - 7);
  if (j == std::string_view::npos) return std::nullopt;
  // " on " at 1 or later, with at least one character before " type ".
  if (j < 5) return std::nullopt;
  std::size_t i = line.rfind(" on ", j - 5);
  if (i == std::string_view::npos || i == 0) return std::nullopt;  // at 0 the device would be empty
  return MountInfo{std::string(line.substr(0, i)), std::string(line.substr(i + 4, j - i - 4)),
                   std::string(line.substr(j + 6, k - j - 6)), std::string(line.substr(k + 2, n - 1 - k - 2))};
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    // Plain char may be signed, in which case bytes from 0x80 up would compare as negative without
    // the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

Result<Mounts> parseMounts(std::string_view text) {
  std::vector<re2::StringPiece> g;
  Mounts mounts;
  std::optional<Error> failure;
  // The pattern matches within one line, from its start: each line is read
  // on its own, and an empty one is no match.
  for (std::size_t pos = 0; pos < text.size() && !failure;) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The position moves on before the `continue` statements below, so an empty line cannot hold
    // the loop in place.
    pos = end + 1;
    if (line.empty()) continue;
    if (isAscii(line)) {
      if (auto m = splitMountLine(line)) {
        mounts.Entries.push_back(std::move(*m));
      } else {
        failure = Errorf("bad mount line '{}'", line);
      }
      continue;
    }
    // Beyond ASCII the pattern's own reading of UTF-8 holds (a line it
    // cannot read as text is no match at all).
    eachMatch(patterns().parseMounts, line, g, [&] {
      if (!piece(g[5]).empty()) {
        failure = Errorf("bad mount line '{}'", piece(g[5]));
        return false;
      }
      mounts.Entries.push_back(MountInfo{std::string(piece(g[1])), std::string(piece(g[2])),
                                         std::string(piece(g[3])), std::string(piece(g[4]))});
      return true;
    });
  }
  if (failure) return Fail(std::move(*failure));
  return mounts;
}

// With mounts at "/" and "/data", the path "/data/db/file" is tried as written, then as
// "/data/db", then as "/data", which is found. The map's keys are views into Entries, so it lives
// no longer than this call.
MountInfo Mounts::FindForPath(const std::string& path) const {
  std::map<std::string_view, const MountInfo*> byPoint;
  for (const auto& m : Entries) byPoint[m.MountedOn] = &m;
  auto lookup = [&](std::string_view p) -> const MountInfo* {
    auto it = byPoint.find(p);
    return it == byPoint.end() ? nullptr : it->second;
  };
  if (const auto* m = lookup(path)) return *m;
  // Relative and empty paths never climb to "/": they get its entry.
  if (util::IsAbsPath(path)) {
    std::string p = path;
    while (p != "/") {
      // Joining ".." and cleaning gives the parent directory; the parent of a top-level entry is
      // "/", which ends the climb.
      p = util::CleanPath(util::JoinPath(p, ".."));
      if (const auto* m = lookup(p)) return *m;
    }
  }
  if (const auto* m = lookup("/")) return *m;
  return {};
}

Result<Mounts> MountReader(schema::ReportReader& report, const std::string& host) {
  auto text = stdoutOf(ids::Mount, report, host);
  if (!text) return Fail(text.error());
  return parseMounts(*text);
}

// Text without words gives an empty list and no error, which suits a node that has no CPUs.
Result<std::vector<std::int64_t>> ParseIntArray(std::string_view text) {
  std::vector<std::int64_t> out;
  for (auto word : util::Fields(text)) {
    auto v = util::ParseInt64(word);
    if (!v) return Fail(Wrapf(v.error(), "unexpected error parsing numactl node cpu capture ('{}')", word));
    out.push_back(*v);
  }
  return out;
}

// Reads an optional sign, digits and one unit word; text after that word is ignored. "32168 MB" is
// 32168 * 1048576 = 33730592768, and a number without a unit is returned as it stands.
Result<std::int64_t> ParseSize(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  std::size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  auto number = util::ParseInt64(text.substr(start, i - start));
  if (!number) return Fail(Wrapf(number.error(), "unexpected error parsing numactl node size capture ('{}')", text));
  while (i < text.size() && isSpace(text[i])) ++i;
  std::size_t wordStart = i;
  while (i < text.size() && !isSpace(text[i])) ++i;
  std::string_view word = text.substr(wordStart, i - wordStart);
  if (word.empty()) return *number;
  static const std::pair<std::string_view, std::int64_t> units[] = {
      {"B", 1}, {"KB", 1LL << 10}, {"MB", 1LL << 20}, {"GB", 1LL << 30}, {"TB", 1LL << 40}};
  for (const auto& [name, scale] : units) {
    if (word != name) continue;
    std::int64_t bytes = 0;
    // Signed overflow is undefined in C++, so the product is checked while it is computed:
    // "8388608 TB" would be 2^63, one more than the type can hold.
    if (__builtin_mul_overflow(*number, scale, &bytes)) {
      return Fail(Wrapf(Errorf("parsing \"{}\": value out of range", text),
                        "unexpected error parsing numactl node size capture ('{}')", text));
    }
    return bytes;
  }
  return Fail(Errorf("unexpected error parsing numactl node size unit capture ('{}')", word));
}

// A node is put together from several lines, "cpus", "size" and "free", which find each other by
// the node's index; their order does not matter.
Result<NumaNodes> NumactlNodesReaderFromString(std::string_view text) {
  const auto& re = patterns().numactlNodeLine;
  std::vector<re2::StringPiece> g;
  NumaNodes nodes;
  std::optional<Error> failure;
  // Groups are looked up by name, so reordering them in the pattern is harmless, while renaming
  // one makes at() throw.
  const auto& names = re.NamedCapturingGroups();
  const int index = names.at("index"), key = names.at("key"), value = names.at("value");
  eachMatch(re, text, g, [&] {
    auto idx = util::ParseInt64(piece(g[index]));
    if (!idx) {
      failure = Wrapf(idx.error(), "unexpected error parsing int from numactl output for key 'index' value '{}'",
                      piece(g[index]));
      return false;
    }
    std::string v = util::TrimSpace(piece(g[value]));
    // This creates the node at its first mention, even when the key is one that is not stored;
    // fields without a line keep their defaults.
    auto& node = nodes[*idx];
    std::string_view k = piece(g[key]);
    if (k == "cpus") {
      auto cpus = ParseIntArray(v);
      if (!cpus) {
        failure = cpus.error();
        return false;
      }
      node.Cpus = std::move(*cpus);
    } else if (k == "size" || k == "free") {
      auto size = ParseSize(v);
      if (!size) {
        failure = size.error();
        return false;
      }
      (k == "size" ? node.Size : node.Free) = *size;
    }
    return true;
  });
  if (failure) return Fail(std::move(*failure));
  return nodes;
}

Result<NumaNodes> NumactlNodesReader(schema::ReportReader& report, const std::string& host) {
  auto out = NumactlReader(report, host);
  if (!out) return Fail(out.error());
  return NumactlNodesReaderFromString(out->Stdout);
}

// "vm.swappiness = 10" becomes "vm.swappiness" -> "10", as the blanks around both parts are
// trimmed.
std::map<std::string, std::string> parseSysctl(std::string_view text) {
  std::map<std::string, std::string> settings;
  for (const auto& line : util::SplitText(text, '\n')) {
    auto parts = util::SplitText(line, '=');
    if (parts.size() != 2) continue;
    settings[util::TrimSpace(parts[0])] = util::TrimSpace(parts[1]);
  }
  return settings;
}

// Suits settings that are one unsigned integer; a negative value, or several numbers in one
// setting, is returned as a parse error that quotes the value.
Result<std::uint64_t> SysctlReader(schema::ReportReader& report, const std::string& host, const std::string& setting) {
  auto text = stdoutOf(ids::Sysctl, report, host);
  if (!text) return Fail(text.error());
  auto settings = parseSysctl(*text);
  auto it = settings.find(setting);
  if (it == settings.end()) return Fail(Errorf("'{}' not in sysctl", setting));
  auto v = util::ParseUint64(it->second);
  if (!v) return Fail(Wrapf(v.error(), "failed to parse sysctl '{}' value '{}' as integer", setting, it->second));
  return *v;
}

}  // namespace rigkit::report::collectors
