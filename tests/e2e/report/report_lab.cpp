#include "e2e/report/report_lab.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "world.h"

namespace rigkit::e2e::report {

void WriteScript(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

std::string ReportLab::TmpDir(size_t i) const {
  return ssh_->Dir() + (i == 1 ? "/tmp of host 2" : fmt::format("/tmp-{}", i + 1));
}
std::string ReportLab::PathDir() const { return ssh_->Dir() + "/bin-3"; }
std::string ReportLab::CacheDir(size_t i) const { return TmpDir(i) + fmt::format("/dravin-report-{}", users_.login.uid); }
std::string ReportLab::CachedCopy(size_t i) const {
  return CacheDir(i) + fmt::format("/dravin-report-{}-{}", version_, commit_.substr(0, 10));
}
std::string ReportLab::RunnableBuild() const { return ssh_->Dir() + "/dravin-report-build"; }

Result<std::unique_ptr<ReportLab>> ReportLab::Create(int n) {
  std::unique_ptr<ReportLab> lab(new ReportLab());
  auto ssh = testing::SshLab::Create();
  if (!ssh) return Fail(Wrap(ssh.error(), "loopback sshd hosts (need root and sshd)"));
  lab->ssh_ = std::move(*ssh);
  auto users = testing::EnsureSudoUsers();
  if (!users) return Fail(Wrap(users.error(), "test users"));
  lab->users_ = *users;
  auto world = testing::DravinctlWorld::Create();
  if (!world) return Fail(Wrap(world.error(), "the dravinctl simulator's world"));
  lab->world_.emplace(std::move(*world));
  ::chmod(lab->ssh_->Dir().c_str(), 0755);
  lab->home_.env["PATH"] = lab->ssh_->BinDir() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

  auto version = lab->Report({"version", "--json"});
  auto vj = nlohmann::json::parse(version.out, nullptr, false);
  if (version.code != 0 || !vj.is_object()) return Fail(Errorf("version --json: {}{}", version.out, version.err));
  lab->commit_ = vj.value("commitHash", "");
  lab->version_ = vj.value("version", "");
  std::filesystem::copy_file(ReportPath(), lab->RunnableBuild());
  ::chmod(lab->RunnableBuild().c_str(), 0755);
  ::mkdir(lab->PathDir().c_str(), 0755);

  auto registerHost = [&](const std::string& simHost, std::vector<std::string> args) {
    return lab->registerHost(simHost, std::move(args), testing::DravinctlSimPath());
  };

  for (size_t i = 0; i < static_cast<size_t>(std::max(n, 3)); ++i) {
    const std::string name = fmt::format("host{}", i + 1);
    std::string tmp = lab->TmpDir(i);
    ::mkdir(tmp.c_str(), 01777);
    ::chmod(tmp.c_str(), 01777);
    testing::SshHostOptions opts{.name = name, .set_env = {{"TMPDIR", tmp}}};
    if (i == 2) opts.set_env.push_back({"PATH", lab->PathDir() + ":/usr/local/bin:/usr/bin:/bin"});
    auto h = lab->ssh_->AddHost(opts);
    if (!h) return Fail(h.error());
    lab->hosts_.push_back(*h);
    if (auto st = lab->world_->AddHost(name, {(*h)->Address()}); !st) return Fail(st.error());
    const testing::SudoUser login = lab->users_.login;
    if (auto st = lab->world_->Update([&](testing::sim::World& w) -> Status {
          auto& env = w.hosts[name].env;
          env.user = login.name;
          env.uid = login.uid;
          env.gid = login.gid;
          return Ok();
        });
        !st) {
      return Fail(st.error());
    }
    if (auto st = registerHost(name, lab->hostArgs(i));
        !st) {
      return Fail(st.error());
    }
  }
  if (auto st = lab->world_->AddHost("local", {lab->LocalHostname()}); !st) return Fail(st.error());
  if (auto st = registerHost("local", {"--localhost", "--cluster-hostname", lab->LocalHostname()}); !st) {
    return Fail(st.error());
  }

  // The master aggregator and a leaf on the first host; a child aggregator
  // and two leaves on the second; nothing on the third.
  for (auto [host, role, port, group] : std::vector<std::tuple<std::string, std::string, int, int>>{
           {"host1", "Master", 3306, 0},
           {"host1", "Leaf", 3307, 1},
           {"host2", "Aggregator", 3306, 0},
           {"host2", "Leaf", 3307, 1},
           {"host2", "Leaf", 3308, 2}}) {
    size_t i = host == "host1" ? 0 : 1;
    auto id = lab->world_->AddNode(host, {.role = role,
                                          .port = port,
                                          .availabilityGroup = group,
                                          .memberHost = lab->Hostname(i)});
    if (!id) return Fail(id.error());
  }
  auto data = testing::DirSnapshot::Take(lab->home_.Root() + "/data");
  if (!data) return Fail(data.error());
  lab->data_.emplace(std::move(*data));
  return lab;
}

Status ReportLab::RestoreData() const {
  if (!data_) return Fail(Error("the lab's data directory was not recorded"));
  return data_->Restore();
}

std::vector<std::string> ReportLab::hostArgs(size_t i) const {
  return {"--host", fmt::format("{}@{}:{}", ssh_->LoginUser(), hosts_.at(i)->Address(), hosts_.at(i)->Port()), "-i",
          ssh_->IdentityFile()};
}

Status ReportLab::registerHost(const std::string& simHost, std::vector<std::string> args,
                               const std::string& dravinctlPath) {
  const std::string cfg = fmt::format("{}/{}-dravinctl.hcl", world_->Dir(), simHost);
  std::ofstream(cfg) << world_->ConfigLine(simHost) << "\n";
  ::chmod(cfg.c_str(), 0644);
  std::vector<std::string> all{"register-host", "--yes"};
  all.insert(all.end(), args.begin(), args.end());
  for (const auto& a : {std::string("--dravinctl-path"), dravinctlPath, std::string("--dravinctl-config-path"), cfg}) {
    all.push_back(a);
  }
  auto r = testing::RunProcess(std::string(RIGKIT_BINARY_DIR) + "/src/dravin-rigkit-config", all, {.env = home_.env});
  if (r.code != 0) return Fail(Errorf("register-host {}: {}{}", simHost, r.out, r.err));
  return Ok();
}

Status ReportLab::ReregisterHost(size_t i, const std::string& dravinctlPath) {
  auto r = testing::RunProcess(std::string(RIGKIT_BINARY_DIR) + "/src/dravin-rigkit-config",
                               {"unregister-host", "--yes", "--host", Hostname(i)}, {.env = home_.env});
  if (r.code != 0) return Fail(Errorf("unregister-host {}: {}{}", Hostname(i), r.out, r.err));
  return registerHost(fmt::format("host{}", i + 1), hostArgs(i), dravinctlPath);
}

}  // namespace rigkit::e2e::report
