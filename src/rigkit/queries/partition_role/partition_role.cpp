/*
 * Recognises replicas by comparing the stored role text exactly, case included.
 */
#include "rigkit/queries/partition_role/partition_role.h"

namespace rigkit::queries::partition_role {

bool PartitionRole::IsSlave() const { return text_ == "sync slave" || text_ == "async slave"; }

}  // namespace rigkit::queries::partition_role
