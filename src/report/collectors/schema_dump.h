// The collectors `schema` (the definitions of every distributed database,
// one SQL file per aggregator and database) and `dravinBacktraces` (the
// thread stacks of every node, one text file per node).
#pragma once

#include "report/collectors/catalogue.h"

namespace rigkit::report::collectors {

Collected CollectSchema(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts);
Collected CollectBacktraces(const Context& ctx, driver::CollectorEnv& env, const schema::OptValues& opts);

// A name as a comment line may carry it: a carriage return or line feed
// written as "\r" or "\n", so a replayed dump never runs the rest as SQL.
std::string CommentName(std::string_view name);

}  // namespace rigkit::report::collectors
