// The collect steps of `nodes` and `dravinctlInfo`.
#pragma once

#include <string>

#include "report/collectors/catalogue.h"
#include "report/collectors/nodes.h"

namespace rigkit::util {
class FileSystem;
}

namespace rigkit::report::collectors {

// Every node's describe-node record; a failed listing fails the collector.
Collected CollectNodes(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts);
// Where dravinctl and its files lie, with owners and permissions; never fails.
Collected CollectDravinctlInfo(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts);

// What is known of one path; never fails (the last failing step's text is
// kept in Err).
PathStat getPathStat(util::FileSystem& fs, const std::string& path);

}  // namespace rigkit::report::collectors
