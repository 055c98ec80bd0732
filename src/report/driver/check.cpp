#include "report/driver/check.h"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <functional>

#include "io/api.h"
#include "io/secret_mask.h"
#include "report/schema/registry.h"
#include "report/schema/report_reader.h"
#include "util/context.h"
#include "util/parallel.h"
#include "util/processors.h"

namespace rigkit::report::driver {

namespace {
constexpr std::size_t kResultColumn = 46;
}

std::string ResultLine(const std::string& id, check::Status status) {
  std::size_t dots = id.size() < kResultColumn ? kResultColumn - id.size() : 0;
  return fmt::format("{} {} [{}]", id, std::string(dots, '.'), status.Tag());
}

std::string FormatStatsMap(const std::map<check::Status, int>& counts) {
  std::string out;
  for (auto it = counts.rbegin(); it != counts.rend(); ++it) {
    if (it->second == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", it->second, it->first.Tag());
  }
  return out;
}

Status Check(Env& env, const schema::Registry& registry, const checkers::Index& index,
             schema::ReportReader& report, bool showSkips) {
  io::API* io = env.Io;
  std::map<check::Status, int> counts;
  std::size_t hosts = report.Hosts().size();
  // The selection is a set; sorted, the lines of two runs can be compared.
  auto ids = registry.Selected().Elements().value_or(std::vector<std::string>{});
  std::sort(ids.begin(), ids.end());
  std::vector<const checkers::Checker*> selected;
  for (const auto& id : ids) {
    auto it = index.find(id);
    if (it != index.end()) selected.push_back(&it->second);  // the registry is built from this catalogue
  }

  // Checkers only read the report, so they run side by side, one per
  // processor; their lines still come out in order. A checker's exception
  // is thrown again here, where it would have ended a run of one at a time.
  struct Outcome {
    std::vector<check::Result> results;
    std::exception_ptr thrown;
  };
  std::function<Outcome(const Context&, std::size_t)> run = [&](const Context&, std::size_t i) {
    Outcome o;
    try {
      o.results = selected[i]->Check(report);
      // A report is outside input: whatever wrote it, no credential it holds
      // reaches the screen.
      for (auto& r : o.results) r.Msg = io::MaskSecrets(r.Msg);
    } catch (...) {
      o.thrown = std::current_exception();
    }
    return o;
  };
  std::function<void(std::size_t, Outcome)> deliver = [&](std::size_t i, Outcome o) {
    if (o.thrown) std::rethrow_exception(o.thrown);
    const std::string& id = selected[i]->ID;
    std::vector<check::Result> results = std::move(o.results);
    check::Status overall =
        check::OverallSkip(results, hosts) ? check::Status(check::Status::Skip) : check::OverallStatus(results);
    ++counts[overall];
    std::string line = ResultLine(id, overall);
    if (overall == check::Status::Skip) {
      MustOutput(io->Println("? " + line));
    } else if (overall == check::Status::Warning || overall == check::Status::Failure ||
               overall == check::Status::Error) {
      MustOutput(io->Fail(line));
    } else {
      MustOutput(io->Succeed(line));
    }
    if (overall == check::Status::Skip && !showSkips) results.clear();
    check::Formatter record;
    record.Checker = id;
    record.OverallStatus = overall;
    record.Results = std::move(results);
    MustOutput(io->Output(record));
    if (i + 1 < selected.size()) MustOutput(io->Spin(selected[i + 1]->ID));
  };
  // Every checker starts, so none is ever skipped.
  std::function<Outcome(std::size_t)> skipped = [](std::size_t) { return Outcome{}; };
  if (!selected.empty()) MustOutput(io->Spin(selected[0]->ID));
  util::ParallelInOrder(Context::Background(), selected.size(), util::ProcessorCount(), run, deliver, skipped);
  if (counts[check::Status::Failure] == 0 && counts[check::Status::Error] == 0) return Ok();
  return Fail(Errorf("Some checks failed: {}", FormatStatsMap(counts)));
}

}  // namespace rigkit::report::driver
