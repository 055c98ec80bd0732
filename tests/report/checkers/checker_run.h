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

inline std::string DocLink(const std::string& topic) { return "https://docs.dravin.example/dravin-report-redir/" + topic; }

}  // namespace rigkit::report::checkers::testhelp
