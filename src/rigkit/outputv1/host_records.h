// Records of the host-registry commands: the host list and one host's
// description.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "io/output/format.h"
#include "rigkit/system/host.h"

namespace rigkit::outputv1 {

// Port 0 and empty strings mean not set; the connection string and the JSON form leave such parts
// out.
struct Credentials {
  int Port = 0;
  std::string Username;
  std::string Host;
  std::string IdentityFile;

  // "[username@]host[:port]"
  std::string GetSSHConnectionString() const;
  static Credentials From(const system::Credentials& c);
};

struct Host {
  std::string Hostname;
  bool Localhost = false;
  // nullopt for a host without credentials: no "ssh" key in JSON, blank cells in the table.
  std::optional<Credentials> SSH;

  static Host From(const system::Host& h);
};

struct ListHosts final : io::output::Formatter {
  std::vector<Host> Hosts;
  bool Quiet = false;  // never serialised

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

struct DescribeHost final : io::output::Formatter {
  std::string Hostname;
  bool Localhost = false;
  std::optional<Credentials> SSH;
  // This and the three strings below may be empty: JSON then omits the key, and the table keeps
  // the row with a blank value.
  std::string DravinctlPath;
  std::string DravinctlConfigPath;
  std::string TarInstallDir;
  std::string TarInstallState;

  [[nodiscard]] Result<std::string> Format(io::output::Format format) const override;
};

}  // namespace rigkit::outputv1
