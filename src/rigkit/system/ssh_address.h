// SSH addresses as the operator writes them: "[username@]hostname[:port]".
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::system {

struct SSHAddress {
  std::string Username;
  std::string Host;
  int Port = 0;  // 0: none given
};

// Parses the address by the authority rules of a URL: user information up
// to the last "@" (a password after ":" is dropped), the host (an IPv6
// literal in brackets comes back without them), an optional port 1..65535.
// Anything after the authority is ignored.
// Messages show the address with any password masked (RedactSSHAddress).
[[nodiscard]] Result<SSHAddress> ParseSSHArgs(std::string_view address);

// The address as messages show it: a password in the user information
// ("user:password@host") written as "xxxxx", the rest as given.
std::string RedactSSHAddress(std::string_view address);

// Refuses a host name or user name that a command line, a shell word or a
// quoted SQL text could read as more than one plain word: empty, a leading
// "-", white space, quotes, backslashes, control characters. `what` names
// the value in the message.
[[nodiscard]] Status CheckPlainName(std::string_view what, std::string_view value);

// The value of a flag that takes an SSH address (type "SSH_ADDRESS").
class SSHAddressFlag {
 public:
  // Parses the text; on failure the flag counts as not given and the other
  // fields keep their values.
  [[nodiscard]] Status Set(std::string_view text);
  // "[username@]host[:port]"; empty when nothing was given.
  std::string String() const;
  std::string Type() const { return "SSH_ADDRESS"; }

  bool IsSet() const { return set_; }
  const std::string& Username() const { return username_; }
  const std::string& SSHHost() const { return sshHost_; }
  int Port() const { return port_; }

 private:
  bool set_ = false;
  std::string username_;
  std::string sshHost_;
  int port_ = 0;
};

}  // namespace rigkit::system
