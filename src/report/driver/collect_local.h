// Running the selected collectors on the local machine, one after another,
// into a report archive.
#pragma once

#include <string>

#include "report/collectors/catalogue.h"
#include "report/driver/driver_env.h"
#include "util/context.h"
#include "util/error.h"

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
[[nodiscard]] Status RunCollectLocal(const Context& ctx, Env& env, const schema::Registry& registry,
                                     const collectors::Index& index, schema::ReportWriter& writer,
                                     const std::string& hostname);

}  // namespace rigkit::report::driver
