/*
 * Builds the table of all checkers once and hands it out read-only, and turns such a table into
 * the registry that check selection works on. CheckerIndex triggers buildIndex on its first call;
 * buildIndex gathers the checkers of each topic, and those returned as lists are moved in one by
 * one through Register.
 */
#include "report/checkers/catalogue.h"

#include "report/checkers/collection_errors.h"
#include "report/checkers/database_state.h"
#include "report/checkers/host_cpu_kernel.h"
#include "report/checkers/host_disk_process.h"
#include "report/checkers/node_config_version.h"
#include "report/checkers/node_memory_numa.h"
#include "report/checkers/processlist.h"
#include "report/checkers/topology.h"
#include "report/checkers/tracelogs.h"
#include "report/schema/registry.h"
#include "util/clock.h"

namespace rigkit::report::checkers {
namespace {

// The rows of the catalogue. Each checker enters together with its check
// function; the table grows with them.
Index buildIndex() {
  Index index;
  Register(index, CollectionErrorsChecker());
  RegisterDatabaseStateCheckers(index);
  RegisterProcesslistCheckers(index);
  RegisterTopologyCheckers(index);
  for (auto& c : HostCpuKernelCheckers()) Register(index, std::move(c));
  for (auto& c : HostDiskProcessCheckers()) Register(index, std::move(c));
  for (auto& c : NodeMemoryNumaCheckers()) Register(index, std::move(c));
  for (auto& c : NodeConfigVersionCheckers()) Register(index, std::move(c));
  for (auto& c : TracelogCheckers(util::SystemClock())) Register(index, std::move(c));
  return index;
}

}  // namespace

const Checker& Register(Index& index, Checker checker) {
  std::string id = checker.ID;
  // The lookup creates an empty entry or finds the earlier one, so the assignment below serves
  // both cases. Map entries do not move, so the returned reference survives later registrations.
  auto& slot = index[id];
  slot = std::move(checker);
  return slot;
}

const Index& CheckerIndex() {
  // Initialisation of a local static runs once, even when several threads make the first call.
  static const Index index = buildIndex();
  return index;
}

std::unique_ptr<schema::Registry> Registry(const Index& index) {
  auto r = schema::NewRegistry("checker", "Check", false);
  for (const auto& [id, c] : index) r->Register(id, c.Description, false, false, c.ValidForPreinstall, {});
  return r;
}

}  // namespace rigkit::report::checkers
