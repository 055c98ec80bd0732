// Fifty cycles of uninstall and install of one version on two of three tar
// hosts over SSH, each followed by a listing: every command ends, succeeds
// or names why it failed, and every listing has its hosts. Minutes long by
// design, hence among the slow tests.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/deploy/tar_hosts_lab.h"

namespace rigkit::e2e::deploy {
namespace {

class SlowTarCycles : public TarHostsLab {};

TEST_F(SlowTarCycles, FiftyUninstallAndInstallCyclesEachEndAndNameWhatFailed) {
  StartHosts(3);
  RegisterTarHosts();
  RunUninstallInstallCycles(
      50, [&](const std::vector<std::string>& args) { return RunBounded(args); },
      [&](const std::string& version) { return TarPackage(version); });
}

}  // namespace
}  // namespace rigkit::e2e::deploy
