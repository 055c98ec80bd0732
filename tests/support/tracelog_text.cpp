/*
 * Builds log text for tests line by line. Dated lines take their number and time of day from one
 * running counter, and Days fills a span of dates with them.
 */
#include "support/tracelog_text.h"

#include <fmt/core.h>

#include <chrono>

namespace rigkit::testing {

TracelogText& TracelogText::Dated(const std::string& date, const std::string& text) {
  ++number_;
  // The counter gives minutes, seconds and microseconds while the hour stays 12: number 3725
  // yields 0000003725 and 12:02:05.003725.
  text_ += fmt::format("{:010d} {} 12:{:02d}:{:02d}.{:06d}   {}\n", number_, date, number_ / 60 % 60, number_ % 60,
                       number_ % 1000000, text);
  return *this;
}

TracelogText& TracelogText::Undated(const std::string& text) {
  text_ += text;
  text_ += "\n";
  return *this;
}

TracelogText& TracelogText::Days(const std::string& first, int days, int perDay,
                                 const std::function<void(int, const std::string&, TracelogText&)>& extra) {
  for (int d = 0; d < days; ++d) {
    const std::string date = DatePlus(first, d);
    for (int i = 0; i < perDay; ++i) Dated(date, fmt::format("INFO: Thread 11{:04d}: background work item done", i));
    // Called after the day's own lines, with days counted from 0, so what it adds ends that day.
    if (extra) extra(d, date, *this);
  }
  return *this;
}

std::string DatePlus(const std::string& date, int days) {
  using namespace std::chrono;
  // Expects YYYY-MM-DD, as the parts are cut at fixed positions.
  const year_month_day start{year{std::stoi(date.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(date.substr(5, 2)))},
                             day{static_cast<unsigned>(std::stoi(date.substr(8, 2)))}};
  // Adding on a day count carries over month ends and leap days: 2024-02-28 plus 2 is 2024-03-01.
  const year_month_day d{sys_days{start} + std::chrono::days{days}};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

}  // namespace rigkit::testing
