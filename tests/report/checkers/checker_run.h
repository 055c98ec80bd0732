// Running one checker of the catalogue over a fixture report.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "report/check/result.h"
#include "report/checkers/catalogue.h"
#include "report/schema/report_reader.h"
#include "support/report_fixtures.h"
#include "util/mem_file_system.h"

namespace rigkit::report::check {
inline void PrintTo(const Result& r, std::ostream* os) { *os << "{" << r.Status.String() << ", \"" << r.Msg << "\"}"; }
}  // namespace rigkit::report::check

namespace rigkit::report::checkers::testhelp {

inline std::vector<check::Result> RunChecker(const std::string& id, const testing::ReportBuilder& b) {
  util::MemFileSystem fs;
  auto dir = b.Unpack(fs, "/rep");
  EXPECT_TRUE(dir) << (dir ? "" : dir.error().What());
  auto r = schema::NewReportReader(fs, "/rep");
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  if (!r) return {};
  return CheckerIndex().at(id).Check(**r);
}

// One case of a checker's table: a report and the results in order.
struct Case {
  std::string name;
  testing::ReportBuilder report;
  std::vector<check::Result> want;
};

inline void RunTable(const std::string& id, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(id + ": " + c.name);
    EXPECT_EQ(RunChecker(id, c.report), c.want);
  }
}

inline std::string DocLink(const std::string& topic) { return "https://docs.dravin.example/dravin-report-redir/" + topic; }

}  // namespace rigkit::report::checkers::testhelp
