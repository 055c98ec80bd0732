// Running the selected collectors on the local machine, one after another,
// into a report archive.
#pragma once

#include <string>

#include "report/collectors/catalogue.h"
#include "report/driver/driver_env.h"
#include "util/context.h"
#include "util/error.h"
#include "util/file_system.h"

namespace rigkit::report::schema {
class Registry;
class ReportWriter;
}  // namespace rigkit::report::schema

namespace rigkit::report::driver {

struct CollectorEnv;

// The collector environment of the driver's environment, without a
// dravinctl client.
CollectorEnv NewCollectorEnv(const Env& env);

// A collector's failure is shown and stored for that collector; only a
// failure to write into the archive ends the loop. A progress line that
// cannot be written throws OutputError.
// Between two collectors, once the context has ended, the loop stops and
// fails with "aborting (<why>)".
[[nodiscard]] Status RunCollectLocal(const Context& ctx, Env& env, const schema::Registry& registry,
                                     const collectors::Index& index, schema::ReportWriter& writer,
                                     const std::string& hostname);

// "aborting (<why the context ended>)": the failure of a run that an
// interrupt cut short.
[[nodiscard]] Status Aborted(const Context& ctx);

// Ends a run that an interrupt cut short: closes and removes its report
// `file` at `path`, which would otherwise pass for a whole report, and
// fails with Aborted; when it cannot be removed, the failure names it as
// incomplete.
[[nodiscard]] Status AbandonReport(const Context& ctx, util::FileSystem& fs, util::File& file,
                                   const std::string& path);

}  // namespace rigkit::report::driver
