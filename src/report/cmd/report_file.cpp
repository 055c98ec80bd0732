/*
 * Holds what surrounds a collection run: naming and opening the archive, preparing the driver's
 * environment, and describing the result. The free-path check gives an early answer before any
 * work starts, but the exclusive open in CreateOutputFile is what settles it.
 */
#include "report/cmd/report_file.h"

#include <fcntl.h>
#include <time.h>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "io/api.h"
#include "report/driver/driver_env.h"
#include "report/schema/registry.h"
#include "rigkit/config/env.h"
#include "util/path.h"

namespace rigkit::report::cmd {

Result<std::string> Collect::Format(io::output::Format format) const {
  switch (format) {
    case io::output::Format::JSON: {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      if (!Path.empty()) j["path"] = Path;
      return j.dump(2) + "\n";
    }
    case io::output::Format::Human:
      return fmt::format("Report written to {}\n", Path);
    default:
      return Fail(io::output::ErrUnsupportedFormat);
  }
}

std::string ReportName(util::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 5 March 2024, 14:07:09 local time, arrives as
  // 124 and 2 and gives report-2024-03-05T140709.
  return fmt::format("report-{:04d}-{:02d}-{:02d}T{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Status CheckOutputPathFree(util::FileSystem& fs, const std::string& path) {
  if (path.empty()) return Ok();
  // Any failed Stat lets the path through, not just a missing file; a path that cannot be used
  // then fails when it is opened.
  if (fs.Stat(path)) return Fail(Errorf("--output-path must not already exist"));
  return Ok();
}

Result<std::unique_ptr<util::File>> CreateOutputFile(util::FileSystem& fs, io::API& io, const std::string& path) {
  auto f = fs.OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (f) return f;
  // The absolute form serves only the error message. If it cannot be worked out, the path is shown
  // as given and the reason goes to the debug log.
  std::string shown = path;
  if (auto abs = util::AbsPath(path)) {
    shown = *abs;
  } else {
    io.Debugf("Could not resolve path {}: {}", path, abs.error().What());
  }
  return Fail(Wrapf(f.error(), "Could not create output file {}", shown));
}

// Io, Fs and State are borrowed pointers, so `env` and `io` must outlive the returned value.
driver::Env DriverEnv(config::Env& env, io::API* io) {
  driver::Env d;
  d.Io = io;
  d.Exec = env.Exec;
  d.Fs = env.Fs.get();
  d.Version = env.Version;
  d.CommitHash = env.CommitHash;
  d.Paths = env.Paths;
  d.State = env.State.get();
  return d;
}

std::string MakeGeneratedByLocal(const schema::Registry& registry, const std::string& outputPath,
                                 const driver::Env& env, const std::string& hostname) {
  std::vector<std::string> words{"collect-local"};
  for (auto& f : registry.Flags()) words.push_back(std::move(f));
  // Empty values drop their flag too: with no registry flags, host db1 and path r.tar.gz, the text
  // is "collect-local --hostname db1 --output-path r.tar.gz".
  auto add = [&words](const char* flag, const std::string& value) {
    if (value.empty()) return;
    words.emplace_back(flag);
    words.push_back(value);
  };
  add("--hostname", hostname);
  add("--dravinctl-config-path", env.DravinctlConfigPath);
  add("--dravinctl-path", env.DravinctlPath);
  add("--output-path", outputPath);
  return fmt::format("{}", fmt::join(words, " "));
}

}  // namespace rigkit::report::cmd
