// A simulated cluster whose hosts the SQL collector tests collect on.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "collect_helpers.h"
#include "report/collectors/catalogue.h"
#include "support/dravinctl_world.h"
#include "util/file_system.h"

namespace rigkit::report::collectors::testhelp {

struct SqlSim {
  SqlSim();
  // A host of the world and a --config file that names it.
  void AddHost(const std::string& host);
  std::string Node(const std::string& host, const std::string& role, int64_t port);
  // An environment whose client plays `host`.
  driver::CollectorEnv Env(const std::string& host);
  // Runs the catalogue's collector `id` on `host`.
  Collected Run(const std::string& id, const std::string& host);
  // The `query` calls answered so far, as their --sql texts.
  std::vector<std::vector<std::string>> QueryArgs() const;

  std::optional<testing::DravinctlWorld> world;
  util::OsFileSystem fs;
};

// The stored data of an outcome.
nlohmann::json DataOf(const Collected& c);

}  // namespace rigkit::report::collectors::testhelp
