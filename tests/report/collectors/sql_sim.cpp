/*
 * Drives SQL collectors against a simulated dravinctl world: AddHost writes a config file per
 * host, Env points a client at that file, and Run looks a collector up in the catalogue and
 * collects with that environment. AddHost has to come before Env or Run for the same host, since
 * both build the same path.
 */
#include "sql_sim.h"

#include <gtest/gtest.h>

#include <fstream>

#include "util/commander/exec_cmd.h"

namespace rigkit::report::collectors::testhelp {

SqlSim::SqlSim() {
  auto w = testing::DravinctlWorld::Create();
  EXPECT_TRUE(w) << w.error().What();
  world.emplace(std::move(*w));
}

void SqlSim::AddHost(const std::string& host) {
  EXPECT_TRUE(world->AddHost(host));
  std::ofstream(world->Dir() + "/dravinctl-" + host + ".hcl") << world->ConfigLine(host) << "\n";
}

std::string SqlSim::Node(const std::string& host, const std::string& role, int64_t port) {
  auto id = world->AddNode(host, {.role = role, .port = port});
  EXPECT_TRUE(id) << id.error().What();
  return id ? *id : "";
}

driver::CollectorEnv SqlSim::Env(const std::string& host) {
  auto env = LocalEnv(fs);
  env.Ctl = dravinctl::client::Client::New(util::commander::LocalCommander(),
                                           {testing::DravinctlSimPath(), world->Dir() + "/dravinctl-" + host + ".hcl"},
                                           nullptr);
  return env;
}

Collected SqlSim::Run(const std::string& id, const std::string& host) {
  auto env = Env(host);
  const auto& index = CollectorIndex();
  auto it = index.find(id);
  // EXPECT only records the failure and goes on, so the next line must return before `it` is
  // dereferenced.
  EXPECT_NE(it, index.end()) << id;
  if (it == index.end()) return {};
  return it->second.Collect(Context::Background(), env, {});
}

std::vector<std::vector<std::string>> SqlSim::QueryArgs() const {
  std::vector<std::vector<std::string>> out;
  auto calls = world->Calls();
  EXPECT_TRUE(calls);
  if (!calls) return out;
  for (const auto& c : *calls) {
    if (c.subcommand == "query") out.push_back(c.args);
  }
  return out;
}

nlohmann::json DataOf(const Collected& c) {
  EXPECT_TRUE(c.Output && c.Output->Data);
  if (!c.Output || !c.Output->Data) return nullptr;
  // Parsing the dump into nlohmann::json sorts object keys, which lets tests compare key lists
  // against sorted names.
  return nlohmann::json::parse(c.Output->Data->dump());
}

}  // namespace rigkit::report::collectors::testhelp
