/*
 * Builds the records of local and remote hosts and derives the values that are not stored as
 * given: the ssh connection string, the tar state path and a remote host's ID. The factories
 * return shared pointers to const objects, so a host can be read from several places without a
 * lock. Empty strings mean "not registered" and are stored unchanged.
 */
#include "rigkit/system/host.h"

#include <filesystem>

#include <fmt/core.h>

namespace rigkit::system {

namespace {

// A registered path is returned as written. Otherwise "/opt/d/" gives "/opt/d/packages.hcl"; the
// clean-up works on the text alone, which matters because the directory may be on another machine.
std::string tarInstallStateOf(const std::string& registered, const std::string& dir) {
  if (!registered.empty()) return registered;
  if (dir.empty()) return "";
  return (std::filesystem::path(dir) / "packages.hcl").lexically_normal().string();
}

}  // namespace

// Host "db1" with Port 2222 and no Username gives "db1:2222"; with Port 0 it gives "db1".
// IdentityFile is not part of the string.
std::string Credentials::GetSSHConnectionString() const {
  std::string s;
  if (!Username.empty()) s = Username + "@";
  s += Host;
  if (Port != 0) s += fmt::format(":{}", Port);
  return s;
}

// All five parameters are strings, so the compiler does not notice two swapped arguments; every
// constructor and factory here keeps this order.
RegisteredHost::RegisteredHost(std::string hostname, std::string dravinctlPath, std::string dravinctlConfigPath,
                               std::string tarInstallDir, std::string tarInstallState)
    : hostname_(std::move(hostname)),
      dravinctlPath_(std::move(dravinctlPath)),
      dravinctlConfigPath_(std::move(dravinctlConfigPath)),
      tarInstallDir_(std::move(tarInstallDir)),
      tarInstallState_(std::move(tarInstallState)) {}

std::string RegisteredHost::TarInstallState() const { return tarInstallStateOf(tarInstallState_, tarInstallDir_); }

LocalHost::LocalHost(std::string hostname, std::string dravinctlPath, std::string dravinctlConfigPath,
                     std::string tarInstallDir, std::string tarInstallState)
    : RegisteredHost(std::move(hostname), std::move(dravinctlPath), std::move(dravinctlConfigPath),
                     std::move(tarInstallDir), std::move(tarInstallState)) {}

RemoteHost::RemoteHost(std::string hostname, std::string dravinctlPath, std::string dravinctlConfigPath,
                       std::string tarInstallDir, std::string tarInstallState,
                       std::shared_ptr<const Credentials> credentials)
    : RegisteredHost(std::move(hostname), std::move(dravinctlPath), std::move(dravinctlConfigPath),
                     std::move(tarInstallDir), std::move(tarInstallState)),
      credentials_(std::move(credentials)) {}

// Without credentials the port counts as 0, so "db1" becomes "db1:0". A local host's ID is the
// bare hostname, which keeps the two apart in maps keyed by HostID.
HostID RemoteHost::ID() const { return fmt::format("{}:{}", hostname_, credentials_ ? credentials_->Port : 0); }


std::shared_ptr<const LocalHost> NewLocalHost(std::string hostname, std::string dravinctlPath,
                                              std::string dravinctlConfigPath, std::string tarInstallDir,
                                              std::string tarInstallState) {
  return std::make_shared<const LocalHost>(std::move(hostname), std::move(dravinctlPath),
                                           std::move(dravinctlConfigPath), std::move(tarInstallDir),
                                           std::move(tarInstallState));
}

std::shared_ptr<const RemoteHost> NewRemoteHost(std::string hostname, std::string dravinctlPath,
                                                std::string dravinctlConfigPath, std::string tarInstallDir,
                                                std::string tarInstallState,
                                                std::optional<Credentials> credentials) {
  std::shared_ptr<const Credentials> c;
  // The host gets its own copy, so later changes to the caller's credentials do not reach it.
  // Without credentials the pointer stays null, which ID() allows for.
  if (credentials) c = std::make_shared<const Credentials>(*credentials);
  return std::make_shared<const RemoteHost>(std::move(hostname), std::move(dravinctlPath),
                                            std::move(dravinctlConfigPath), std::move(tarInstallDir),
                                            std::move(tarInstallState), std::move(c));
}

}  // namespace rigkit::system
