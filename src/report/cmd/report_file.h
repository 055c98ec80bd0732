// What collect-local and collect share: the Collect record, the report name
// of a run, the output file, and the pre-run check of --output-path.
#pragma once

#include <memory>
#include <string>

#include "io/output/format.h"
#include "util/error.h"
#include "util/file_system.h"
#include "util/time_text.h"

namespace rigkit::io {
class API;
}
namespace rigkit::report::schema {
class Registry;
}
namespace rigkit::report::driver {
struct Env;
}
namespace rigkit::config {
class Env;
}

namespace rigkit::report::cmd {

// The record of a written report: JSON {"path"} (left out when empty),
// human "Report written to %s".
class Collect final : public io::output::Formatter {
 public:
  std::string Path;
  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

// "report-" and the local time as YYYY-MM-DDTHHMMSS.
std::string ReportName(util::TimePoint t);

// Fails with "--output-path must not already exist" when the path can be
// examined.
[[nodiscard]] Status CheckOutputPathFree(util::FileSystem& fs, const std::string& path);

// Creates the report file exclusively, with mode 0600: a report holds the
// hosts' configuration and process lists, and a name already taken (two
// runs in one second) must not leave another report's bytes in this one.
// Fails with "Could not create output file %s" over the cause, naming the
// path made absolute when it can be.
[[nodiscard]] Result<std::unique_ptr<util::File>> CreateOutputFile(util::FileSystem& fs, io::API& io,
                                                                  const std::string& path);

// The driver's environment of the suite's, talking through `io`; no
// dravinctl paths.
driver::Env DriverEnv(config::Env& env, io::API* io);

// The generated-by text of a collect-local report.
std::string MakeGeneratedByLocal(const schema::Registry& registry, const std::string& outputPath,
                                 const driver::Env& env, const std::string& hostname);

}  // namespace rigkit::report::cmd
