// Registered machines: the management host itself and the hosts reached
// over SSH. Hosts are immutable once made and shared by reference.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rigkit::system {

// The key of a host in every map of the suite.
using HostID = std::string;

// The SSH login of a remote host.
struct Credentials {
  int Port = 0;              // 0: the ssh program's default
  std::string Username;      // empty: the ssh program's default
  std::string Host;          // the address ssh connects to
  std::string IdentityFile;  // empty: the ssh program's default

  // "[user@]host[:port]"
  std::string GetSSHConnectionString() const;

  bool operator==(const Credentials&) const = default;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::shared_ptr<const Credentials> GetCredentials() const = 0;
  virtual const std::string& Hostname() const = 0;
  virtual HostID ID() const = 0;
  virtual bool IsLocal() const = 0;
  virtual const std::string& DravinctlConfigPath() const = 0;
  virtual const std::string& DravinctlPath() const = 0;
  virtual const std::string& TarInstallDir() const = 0;
  // The registered state path, else packages.hcl in the tar install
  // directory, else empty.
  virtual std::string TarInstallState() const = 0;
};

using HostPtr = std::shared_ptr<const Host>;
using HostList = std::vector<HostPtr>;

// What every registered host has: its name, the dravinctl paths and the tar
// install location as registered.
class RegisteredHost : public Host {
 public:
  const std::string& Hostname() const override { return hostname_; }
  const std::string& DravinctlConfigPath() const override { return dravinctlConfigPath_; }
  const std::string& DravinctlPath() const override { return dravinctlPath_; }
  const std::string& TarInstallDir() const override { return tarInstallDir_; }
  std::string TarInstallState() const override;
  // The state path as registered (empty when the default applies).
  const std::string& RegisteredTarInstallState() const { return tarInstallState_; }

 protected:
  RegisteredHost(std::string hostname, std::string dravinctlPath, std::string dravinctlConfigPath,
                 std::string tarInstallDir, std::string tarInstallState);

  std::string hostname_, dravinctlPath_, dravinctlConfigPath_, tarInstallDir_, tarInstallState_;
};

class LocalHost final : public RegisteredHost {
 public:
  LocalHost(std::string hostname, std::string dravinctlPath, std::string dravinctlConfigPath,
            std::string tarInstallDir, std::string tarInstallState);
  std::shared_ptr<const Credentials> GetCredentials() const override { return nullptr; }
  HostID ID() const override { return hostname_; }
  bool IsLocal() const override { return true; }
};

class RemoteHost final : public RegisteredHost {
 public:
  RemoteHost(std::string hostname, std::string dravinctlPath, std::string dravinctlConfigPath,
             std::string tarInstallDir, std::string tarInstallState,
             std::shared_ptr<const Credentials> credentials);
  std::shared_ptr<const Credentials> GetCredentials() const override { return credentials_; }
  HostID ID() const override;
  bool IsLocal() const override { return false; }

 private:
  std::shared_ptr<const Credentials> credentials_;
};

std::shared_ptr<const LocalHost> NewLocalHost(std::string hostname, std::string dravinctlPath,
                                              std::string dravinctlConfigPath, std::string tarInstallDir,
                                              std::string tarInstallState);

std::shared_ptr<const RemoteHost> NewRemoteHost(std::string hostname, std::string dravinctlPath,
                                                std::string dravinctlConfigPath, std::string tarInstallDir,
                                                std::string tarInstallState,
                                                std::optional<Credentials> credentials);

}  // namespace rigkit::system
