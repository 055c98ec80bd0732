#include "report/checkers/tracelog_window.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>

#include "util/fatal.h"
#include "util/time_text.h"

namespace rigkit::report::checkers {
namespace {

// The start of a dated line: the newline before it, the line's number, a
// blank and the date.
const re2::RE2& dateFormat() {
  static const re2::RE2 re(R"(\n\d+ (\d{4}-\d{2}-\d{2}))");
  if (!re.ok()) util::Fatal("bad pattern " + re.pattern() + ": " + re.error());
  return re;
}

// Windows step back by kStep and each reaches kWindow - kStep bytes into the
// one read before it, so a line start cut by one window is whole in the next.
constexpr std::int64_t kStep = 32768;
constexpr std::int64_t kWindow = 32800;

// Fills as much of buf as the log has from `offset` on.
Result<std::size_t> readFull(const LogSection& log, std::span<char> buf, std::int64_t offset) {
  std::size_t have = 0;
  while (have < buf.size()) {
    auto n = log.ReadAt(buf.subspan(have), offset + static_cast<std::int64_t>(have));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  return have;
}

int digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

Result<Date> ParseDate(std::string_view text) {
  // The shared parser gives the usual wording for what is no date; the
  // day itself is read here so that it is midnight UTC, not local.
  if (auto t = util::ParseTime(util::TimeLayout::DateOnly, text); !t) return Fail(t.error());
  using namespace std::chrono;
  const year_month_day ymd{year{digits(text.substr(0, 4))}, month{static_cast<unsigned>(digits(text.substr(5, 2)))},
                           day{static_cast<unsigned>(digits(text.substr(8, 2)))}};
  return Date{ymd};
}

std::string FormatDate(Date d) {
  const std::chrono::year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

Result<LogSection> LogSection::Of(util::File& body) {
  auto end = body.Seek(0, SEEK_END);
  if (!end) return Fail(end.error());
  return LogSection(&body, 0, *end);
}

Result<std::size_t> LogSection::ReadAt(std::span<char> buf, std::int64_t offset) const {
  if (offset < 0) return Fail(Errorf("read {}: negative offset", body_->Name()));
  if (offset >= size_) return std::size_t{0};
  const auto left = static_cast<std::size_t>(size_ - offset);
  return body_->ReadAt(buf.first(std::min(buf.size(), left)), start_ + offset);
}

LogSection LogSection::Prefix(std::int64_t n) const { return LogSection(body_, start_, std::clamp<std::int64_t>(n, 0, size_)); }

LogSection LogSection::From(std::int64_t offset) const {
  offset = std::clamp<std::int64_t>(offset, 0, size_);
  return LogSection(body_, start_ + offset, size_ - offset);
}

Result<Timestamp> getLastTimestamp(const LogSection& log) {
  const re2::RE2& re = dateFormat();
  // One byte in front for the newline that makes the first line look like
  // every other.
  std::string buf(kWindow + 1, '\n');
  std::int64_t end = log.Size();
  while (end > 0) {
    end = std::max<std::int64_t>(0, end - kStep);
    const std::size_t lead = end == 0 ? 1 : 0;
    buf[0] = '\n';
    auto got = readFull(log, std::span<char>(buf.data() + lead, kWindow), end);
    if (!got) return Fail(got.error());
    const std::string_view window(buf.data(), lead + *got);
    const re2::StringPiece text(window.data(), window.size());
    for (std::size_t nl = window.rfind('\n'); nl != std::string_view::npos;
         nl = nl == 0 ? std::string_view::npos : window.rfind('\n', nl - 1)) {
      re2::StringPiece m[2];
      if (!re.Match(text, nl, text.size(), re2::RE2::ANCHOR_START, m, 2)) continue;
      auto date = ParseDate(std::string_view(m[1].data(), m[1].size()));
      if (!date) continue;  // a month 13 is no date: the line counts as undated
      return Timestamp{*date, end + static_cast<std::int64_t>(nl + 1 - lead)};
    }
  }
  return Fail(Error("unable to parse any dates from file"));
}

Result<std::int64_t> binarySearchTracelogForTimestamp(const LogSection& log, std::chrono::sys_seconds needle) {
  std::int64_t left = 0, right = log.Size();
  while (right - left > 1) {
    const std::int64_t middle = left + (right - left) / 2;
    auto ts = getLastTimestamp(log.Prefix(middle));
    if (!ts || std::chrono::sys_seconds(ts->date) < needle) {
      left = middle;
    } else {
      right = middle;
    }
  }
  auto ts = getLastTimestamp(log.Prefix(right));
  if (!ts) return Fail(ts.error());
  return ts->offset;
}

Result<LogSection> tracelogTimeWindowReader(const LogSection& log, std::chrono::seconds window) {
  auto last = getLastTimestamp(log);
  if (!last) return Fail(last.error());
  auto start = binarySearchTracelogForTimestamp(log, std::chrono::sys_seconds(last->date) - window);
  if (!start) return Fail(start.error());
  return log.From(*start);
}

std::size_t CountOccurrences(std::string_view s, std::string_view text) {
  if (text.empty()) return 0;
  std::size_t count = 0;
  for (auto at = s.find(text); at != std::string_view::npos; at = s.find(text, at + text.size())) ++count;
  return count;
}

Result<std::map<std::string, std::size_t>> countTracelogMessagesContaining(const LogSection& log,
                                                                           const std::vector<std::string>& texts) {
  std::map<std::string, std::size_t> counts;
  for (const auto& t : texts) counts[t] += 0;
  // A line may be longer than the buffer: per text, what is left of the
  // line where a match could still begin is carried into the next read.
  std::vector<std::string> carry(texts.size());
  char buf[4096];
  for (std::int64_t at = 0; at < log.Size();) {
    auto n = log.ReadAt(std::span<char>(buf, sizeof buf), at);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    at += static_cast<std::int64_t>(*n);
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
      chunk.remove_prefix(piece.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        if (t.empty()) continue;
        std::string joined;
        std::string_view s = piece;
        if (!carry[i].empty()) {
          joined = std::move(carry[i]);
          joined.append(piece);
          s = joined;
        }
        std::size_t pos = 0;
        for (auto f = s.find(t); f != std::string_view::npos; f = s.find(t, pos)) {
          ++counts[t];
          pos = f + t.size();
        }
        carry[i].clear();
        if (nl == std::string_view::npos) {
          const std::size_t keep = std::max(pos, s.size() >= t.size() ? s.size() - (t.size() - 1) : 0);
          carry[i] = std::string(s.substr(keep));
        }
      }
    }
  }
  return counts;
}

}  // namespace rigkit::report::checkers
