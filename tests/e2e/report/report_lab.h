// dravin-report collect end to end: three loopback sshd hosts, each with a
// TMPDIR of its own (the second one's holds a blank), the dravinctl
// simulator on every host over one cluster, and the local host registered
// beside them. The third host has a directory of its own on its search
// path, into which tests put stand-ins.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/report/report_home.h"
#include "support/dir_snapshot.h"
#include "support/dravinctl_world.h"
#include "support/ssh_hosts.h"
#include "support/sudo_users.h"

namespace rigkit::e2e::report {

class ReportLab {
 public:
  // `n` remote hosts (at least 3); those past the third hold no node.
  [[nodiscard]] static Result<std::unique_ptr<ReportLab>> Create(int n = 3);
  size_t Size() const { return hosts_.size(); }
  const testing::SshLab& Ssh() const { return *ssh_; }

  ReportHome& Home() { return home_; }
  testing::DravinctlWorld& World() { return *world_; }
  testing::SshHost& Ssh(size_t i) { return *hosts_.at(i); }
  // The registered name of remote host i, and of the local host.
  std::string Hostname(size_t i) const { return hosts_.at(i)->Address(); }
  std::string LocalHostname() const { return "127.0.0.1"; }
  // Host i's TMPDIR, and the directory on host 2's search path.
  std::string TmpDir(size_t i) const;
  std::string PathDir() const;
  const testing::SudoUser& Login() const { return users_.login; }
  // The SSH user's private cache on host i, and the cached copy's path.
  std::string CacheDir(size_t i) const;
  std::string CachedCopy(size_t i) const;
  // The build's commit hash and version, as `version --json` gives them.
  const std::string& Commit() const { return commit_; }
  const std::string& Version() const { return version_; }
  // A 0755 copy of the built program that every user may run.
  std::string RunnableBuild() const;

  testing::ProcessResult Report(const std::vector<std::string>& args) const { return home_.Run(args); }

  // Registers remote host i again with `dravinctlPath` as its dravinctl; a
  // path where nothing is makes a host without dravinctl.
  [[nodiscard]] Status ReregisterHost(size_t i, const std::string& dravinctlPath);

  // The programs' data directory (the registry among it) as the lab made
  // it: a test that registers hosts again leaves them in another order.
  [[nodiscard]] Status RestoreData() const;

 private:
  ReportLab() = default;
  std::vector<std::string> hostArgs(size_t i) const;
  [[nodiscard]] Status registerHost(const std::string& simHost, std::vector<std::string> args,
                                    const std::string& dravinctlPath);
  ReportHome home_;
  std::optional<testing::DirSnapshot> data_;
  std::unique_ptr<testing::SshLab> ssh_;
  std::optional<testing::DravinctlWorld> world_;
  testing::SudoUsers users_;
  std::vector<testing::SshHost*> hosts_;
  std::string commit_;
  std::string version_;
};

// Writes an executable script (mode 0755).
void WriteScript(const std::string& path, const std::string& text);

}  // namespace rigkit::e2e::report
