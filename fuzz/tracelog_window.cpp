// The trace-log tails of a report, as the windowed checkers read them by
// offset: any bytes give a date or "unable to parse any dates from file",
// never a fault. A date found starts a line that carries it; the window is
// a stretch at the end of the log; counting by 4096-byte reads agrees with
// counting over each whole line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "report/checkers/tracelog_window.h"
#include "report/schema/collector_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace checkers = rigkit::report::checkers;
  using rigkit::fuzz::Check;
  const std::string text(rigkit::fuzz::AsText(data, size));
  auto body = rigkit::report::schema::NewBytesBody("dravin.log", text);
  auto log = checkers::LogSection::Of(*body);
  Check(log.has_value(), "a body in memory has a size");

  auto last = checkers::getLastTimestamp(*log);
  if (last) {
    const auto at = static_cast<std::size_t>(last->offset);
    Check(at < text.size(), "the dated line lies inside the log");
    Check(at == 0 || text[at - 1] == '\n', "the dated line starts after a line feed");
    const std::string date = checkers::FormatDate(last->date);
    const auto blank = text.find(' ', at);
    Check(blank != std::string::npos && text.compare(blank + 1, date.size(), date) == 0,
          "the line carries the date found", date);
  }
  auto window = checkers::tracelogTimeWindowReader(*log, std::chrono::seconds(604800));
  Check(window.has_value() == last.has_value(), "a log with a date has a window");
  if (window) Check(window->Size() <= log->Size(), "the window lies inside the log");

  const std::vector<std::string> texts = {"Not enough memory available", "aa", "a\nb"};
  auto counts = checkers::countTracelogMessagesContaining(*log, texts);
  Check(counts.has_value(), "a body in memory can be counted");
  for (const auto& t : texts) {
    std::size_t want = 0;
    for (std::size_t start = 0; start < text.size();) {
      auto nl = text.find('\n', start);
      auto end = nl == std::string::npos ? text.size() : nl + 1;
      want += checkers::CountOccurrences(std::string_view(text).substr(start, end - start), t);
      start = end;
    }
    Check(counts->at(t) == want, "counting by reads agrees with counting by lines", t);
  }
  return 0;
}
