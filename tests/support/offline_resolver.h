// Runs a program where every name lookup is answered on this machine: in a
// mount namespace of its own whose /etc/resolv.conf names only a loopback
// resolver that nothing answers, and whose /etc/hosts holds the names the
// test gives (plus localhost). A name outside that list fails to resolve at
// once, without a query leaving the machine; use it where the path under
// test is a failed lookup. Needs root (unshare and mount).
//
//   auto offline = testing::OfflineResolver::Create({{"127.0.0.11", "db1"}});
//   ASSERT_TRUE(offline) << offline.error().What();
//   auto argv = (*offline)->Wrap(ProgramPath("dravin-deploy"), {"cluster", "..."});
//   auto r = testing::RunProcess(argv[0], {argv.begin() + 1, argv.end()}, opts);
//   // or: (*offline)->Run(path, args, opts); a Pty can Start the wrapped argv too.
//
// The namespace is the wrapped program's alone: the test process, the
// machine and other tests keep their own files.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/subprocess.h"
#include "util/error.h"

namespace rigkit::testing {

// The address the namespace's resolv.conf names; nothing listens on it.
inline constexpr const char* kSilentResolver = "127.0.0.253";

class OfflineResolver {
 public:
  // `hosts` are (address, names) pairs: each becomes one /etc/hosts line.
  [[nodiscard]] static Result<std::unique_ptr<OfflineResolver>> Create(
      const std::vector<std::pair<std::string, std::string>>& hosts = {});
  ~OfflineResolver();
  OfflineResolver(const OfflineResolver&) = delete;
  OfflineResolver& operator=(const OfflineResolver&) = delete;

  // The command line that runs `path args…` inside the namespace;
  // argv[0] is the program to execute.
  std::vector<std::string> Wrap(const std::string& path, const std::vector<std::string>& args) const;

  ProcessResult Run(const std::string& path, const std::vector<std::string>& args,
                    const ProcessOptions& options = {}) const;

  // The files that are bound over /etc/resolv.conf and /etc/hosts.
  const std::string& ResolvConf() const { return resolvConf_; }
  const std::string& HostsFile() const { return hostsFile_; }

 private:
  OfflineResolver() = default;
  std::string dir_;
  std::string resolvConf_;
  std::string hostsFile_;
};

}  // namespace rigkit::testing
