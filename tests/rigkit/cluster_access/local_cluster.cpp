/*
 * Builds a cluster out of one simulator world for tests to drive. Create makes the world, gives
 * each host a configuration file in the world's directory, and fills env_ with the parts a command
 * would use. It finishes by calling ResetSnapshot, which reads Io, ConnectionManager and
 * Parallelism from env_, so those are set first. Ran reads back the calls that the same world
 * recorded.
 */
#include "rigkit/cluster_access/local_cluster.h"

#include <fstream>

#include "rigkit/config/connection_manager/connection_manager.h"
#include "support/mem_state.h"
#include "util/commander/exec_cmd.h"
#include "util/file_system.h"

namespace rigkit::cluster_access_test {

Result<std::unique_ptr<LocalCluster>> LocalCluster::Create(const std::vector<std::string>& registered,
                                                           const std::vector<std::string>& unregistered) {
  std::unique_ptr<LocalCluster> c(new LocalCluster());
  auto w = testing::DravinctlWorld::Create();
  if (!w) return Fail(Wrap(w.error(), "the dravinctl simulator's world could not be made"));
  c->world_.emplace(std::move(*w));
  // Puts one host in the world and in hosts_; whether it also goes into registered_ is left to the
  // loops below.
  auto add = [&](const std::string& name) -> Status {
    if (auto st = c->world_->AddHost(name); !st) return st;
    std::string cfg = c->world_->Dir() + "/dravinctl-" + name + ".hcl";
    std::ofstream(cfg) << c->world_->ConfigLine(name) << "\n";
    c->hosts_[name] = system::NewLocalHost(name, testing::DravinctlSimPath(), cfg, "", "");
    return Ok();
  };
  for (const auto& name : registered) {
    if (auto st = add(name); !st) return Fail(st.error());
    // The state, the snapshot and Host(name) all start from this same HostPtr.
    c->registered_.push_back(c->hosts_[name]);
  }
  // These hosts can be fetched with Host(name), but neither the state nor the snapshot gets them.
  for (const auto& name : unregistered) {
    if (auto st = add(name); !st) return Fail(st.error());
  }
  config::Env& env = c->env_;
  env.Io = io::NewManager(std::make_shared<io::StringReader>(""), c->out_, c->log_);
  env.Fs = std::make_shared<util::OsFileSystem>();
  env.Exec = util::commander::LocalCommander();
  env.Version = "1.4.4";
  env.Parallelism = 4;
  env.State = std::make_shared<testing::MemState>(c->registered_);
  env.ConnectionManager =
      config::connection_manager::NewConnectionManager(env.Fs, env.Exec, env.Io, "ssh", c->world_->Dir(), 10);
  c->ResetSnapshot();
  return c;
}

void LocalCluster::SetJSON(bool json) {
  env_.Io->SetFormat(json ? io::output::Format::JSON : io::output::Format::Human);
}

void LocalCluster::ResetSnapshot(std::optional<cluster::NodeLister> lister) {
  // The default lister is built at each reset from what env_ holds at that moment, so it follows a
  // replaced Io or ConnectionManager.
  if (!lister) lister = cluster::DefaultNodeLister(env_.Io, env_.ConnectionManager);
  env_.Snapshot = std::make_shared<cluster::Snapshot>(env_.Io, env_.ConnectionManager, registered_, env_.Parallelism,
                                                      std::move(*lister));
}

std::vector<std::string> LocalCluster::Ran(const std::string& host) {
  std::vector<std::string> out;
  auto calls = world_->Calls();
  // The failure is returned as the one entry, so a test that compares the calls fails with the
  // reason in its output.
  if (!calls) return {"cannot read the simulator's calls: " + calls.error().What()};
  for (const auto& c : *calls) {
    if (!host.empty() && c.host != host) continue;
    out.push_back(testing::SubcommandLine(c));
  }
  return out;
}

}  // namespace rigkit::cluster_access_test
