/*
 * Parses semantic versions, orders them and tests them against version ranges.
 * SemanticVersion::Parse accepts shortened forms, and ParseStrict checks the text's shape before
 * and after handing it to Parse. A VersionConstraint is parsed into a list of alternatives, each a
 * list of bounds, and Check evaluates them with the same ordering operator, so the precedence of
 * pre-releases decides at the ends of a range too.
 */
#include "rigkit/cluster/semantic_version.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/core.h>

namespace rigkit::cluster {

namespace {

// False for empty text, which makes Parse refuse "1..2" and "1.".
bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Identifiers of a pre-release or build part: non-empty runs of
// alphanumerics and hyphens, separated by dots.
bool validIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Pre-release precedence: identifiers left to right, numeric ones by value
// and below alphanumeric ones, a shorter list first when all else is equal.
std::strong_ordering comparePreRelease(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  // An empty pre-release means the release itself, which ranks above its pre-releases: 1.0.0 is
  // greater than 1.0.0-rc.1.
  if (a.empty()) return std::strong_ordering::greater;
  if (b.empty()) return std::strong_ordering::less;
  auto pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = allDigits(pa[i]), nb = allDigits(pb[i]);
    if (na && nb) {
      std::string_view x = pa[i], y = pb[i];
      // Numbers are compared as text without leading zeros, so no length can overflow an integer:
      // the longer one is larger, and equal lengths compare digit by digit. "10" beats "9" by 2
      // digits to 1; "0" shrinks to empty text, where min replaces npos by the size.
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pa[i].compare(pb[i]); c != 0) {
      return c <=> 0;
    }
  }
  // All shared identifiers were equal: "rc.1" (2) comes before "rc.1.1" (3).
  return pa.size() <=> pb.size();
}

}  // namespace

Result<SemanticVersion> SemanticVersion::Parse(std::string_view text) {
  auto invalid = [&] { return Fail(Errorf("invalid semantic version \"{}\"", text)); };
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  SemanticVersion v;
  // The build part is cut off first because it may contain hyphens: in "1.2.3+a-b" the dash starts
  // no pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    v.Build = std::string(s.substr(plus + 1));
    if (!validIdentifiers(v.Build)) return invalid();
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.PreRelease = std::string(s.substr(dash + 1));
    if (!validIdentifiers(v.PreRelease)) return invalid();
    s = s.substr(0, dash);
  }
  auto parts = splitDots(s);
  if (parts.empty() || parts.size() > 3) return invalid();
  // Parts left out keep their 0: "7.1" becomes 7.1.0.
  uint64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!allDigits(parts[i])) return invalid();
    auto [p, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), *fields[i]);
    // from_chars reports a number beyond 64 bits as an error, so it is refused rather than
    // wrapped.
    if (ec != std::errc() || p != parts[i].data() + parts[i].size()) return invalid();
  }
  return v;
}

Result<SemanticVersion> SemanticVersion::ParseStrict(std::string_view text) {
  auto invalid = [&] { return Fail(Errorf("invalid semantic version \"{}\"", text)); };
  if (text.starts_with('v')) return invalid();
  // The shape is checked on the text itself, since Parse accepts a "v" and fills in missing parts
  // without a trace in its result.
  std::string_view core = text.substr(0, text.find_first_of("-+"));
  auto parts = splitDots(core);
  if (parts.size() != 3) return invalid();
  for (auto p : parts) {
    if (p.size() > 1 && p.front() == '0') return invalid();
  }
  auto v = Parse(text);
  if (!v) return invalid();
  // "rc.01" is refused, while "rc.0a" and "rc.0" pass. Without a pre-release the only piece is
  // empty and passes. Build identifiers may start with zeros.
  for (auto id : splitDots(v->PreRelease)) {
    if (id.size() > 1 && id.front() == '0' && allDigits(id)) return invalid();
  }
  return v;
}

std::string SemanticVersion::String() const {
  std::string out = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (!PreRelease.empty()) out += "-" + PreRelease;
  if (!Build.empty()) out += "+" + Build;
  return out;
}

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& o) const {
  if (auto c = Major <=> o.Major; c != 0) return c;
  if (auto c = Minor <=> o.Minor; c != 0) return c;
  if (auto c = Patch <=> o.Patch; c != 0) return c;
  return comparePreRelease(PreRelease, o.PreRelease);
}

namespace {

// sep must not be empty: find would match at 0 each time and the loop would not end.
std::vector<std::string_view> splitOn(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + sep.size());
  }
}

}  // namespace

Result<VersionConstraint> VersionConstraint::Parse(std::string_view text) {
  VersionConstraint c;
  for (std::string_view alternative : splitOn(text, "||")) {
    std::vector<Bound> all;
    for (std::string_view word : splitOn(alternative, " ")) {
      if (word.empty()) continue;
      std::string op;
      // Two-character operators come first; otherwise ">=7.0.0" would match ">" and leave
      // "=7.0.0". The version must follow its operator without a blank, as a bare operator leaves
      // empty text that Parse refuses.
      for (std::string_view candidate : {">=", "<=", ">", "<", "="}) {
        if (word.starts_with(candidate)) {
          op = std::string(candidate);
          word.remove_prefix(candidate.size());
          break;
        }
      }
      // "M.x" and "M.m.x": from the first pre-release of the range to the
      // first pre-release after it.
      if (op.empty() && (word.ends_with(".x") || word.ends_with(".X"))) {
        auto parts = splitOn(word, ".");
        auto low = SemanticVersion::Parse(std::string(word.substr(0, word.size() - 2)));
        if (!low || parts.size() < 2 || parts.size() > 3) return Fail(Errorf("invalid version range \"{}\"", word));
        low->PreRelease = "0";
        // high takes over the "0" pre-release, so 6.7.x becomes >=6.7.0-0 and <6.8.0-0, which
        // leaves out 6.8.0-rc.1; 6.x becomes >=6.0.0-0 and <7.0.0-0.
        SemanticVersion high = *low;
        if (parts.size() == 2) {
          ++high.Major;
          high.Minor = 0;
        } else {
          ++high.Minor;
        }
        high.Patch = 0;
        all.push_back({">=", *low});
        all.push_back({"<", high});
        continue;
      }
      auto v = SemanticVersion::Parse(word);
      if (!v) return Fail(Wrapf(v.error(), "invalid version range \"{}\"", word));
      // A bare version is an exact match after zeros are filled in: "7.0" holds for 7.0.0 but not
      // for 7.0.1.
      all.push_back({op.empty() ? "=" : op, *v});
    }
    // An alternative with no condition would hold for any version in Check, so empty text and a
    // dangling "||" are errors.
    if (all.empty()) return Fail(Errorf("invalid version range \"{}\"", text));
    c.alternatives_.push_back(std::move(all));
  }
  return c;
}

bool VersionConstraint::Check(const SemanticVersion& v) const {
  for (const auto& all : alternatives_) {
    bool holds = true;
    for (const Bound& b : all) {
      const auto c = v <=> b.version;
      if (b.op == ">=") holds = holds && c >= 0;
      if (b.op == ">") holds = holds && c > 0;
      if (b.op == "<=") holds = holds && c <= 0;
      if (b.op == "<") holds = holds && c < 0;
      if (b.op == "=") holds = holds && c == 0;
    }
    if (holds) return true;
  }
  return false;
}

}  // namespace rigkit::cluster
