// The database-state checkers: disconnected replicas, duplicated
// partitions, a missing `cluster` database, databases pending, paused or
// unrecoverable, and secondary databases.
#pragma once

#include "report/checkers/catalogue.h"

namespace rigkit::report::checkers {

// Enters the checkers.
void RegisterDatabaseStateCheckers(Index& index);

// Whether a database's name reads as a partition database's ("x_12").
bool IsPartitionDatabase(const std::string& name);

}  // namespace rigkit::report::checkers
