// The pieces the connection manager is made of, each replaceable in tests:
// the SSH control master of a remote host, the Connection of a host, and
// what dravinctl says about its own user.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rigkit/config/connection_manager/connection_manager.h"
#include "ssh/login_identity.h"
#include "ssh/session_answer.h"

namespace rigkit::config::connection_manager {

// Where ssh connects to.
struct SSHTarget {
  std::string Host;
  std::string User;
  int Port = 0;
  std::string PrivateKey;
};

// One background ssh process per remote host.
class Master {
 public:
  virtual ~Master() = default;
  [[nodiscard]] virtual Status Start(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Stop(const Context& ctx) = 0;
  virtual const std::string& SocketPath() const = 0;
  // The runner of commands over this master, on top of `exec`.
  virtual util::commander::Commander Runner(const util::commander::Commander& exec) = 0;
  // Whether a successful Start has already seen the host's shell answer
  // `echo ping`, so that no command of its own need test it; such a master
  // fails Start with a ShellTestFailed error when the login worked but the
  // shell did not answer.
  virtual bool TestedByStart() const { return false; }
  // After a successful Start: reads the login user's uid and groups as the
  // master learnt them while connecting, waiting under the context it is
  // given; none when it did not learn them. The reader holds what it needs,
  // so it stays usable while the master is stopped and dropped. Null: this
  // master learns nothing of its login.
  using IdentityReader = std::function<std::optional<ssh::LoginIdentity>(const Context& ctx)>;
  virtual IdentityReader Identity() { return nullptr; }
  // After a successful Start: reads the answer of the question the spec gave
  // the master's session, waiting under the context it is given; none when
  // the session gave none. Null: this master asks nothing.
  using AnswerReader = std::function<std::optional<ssh::SessionAnswer>(const Context& ctx)>;
  virtual AnswerReader Answer() { return nullptr; }
};

// Marks a master's start whose login worked and whose shell test failed.
struct ShellTestFailed {};

struct MasterSpec {
  std::shared_ptr<io::API> io;
  util::commander::Commander exec;
  std::string sshBinaryPath;
  std::string socketPath;
  SSHTarget target;
  int maxSessions = 0;
  // When set, the master starts with this answer to "may ssh ask the
  // operator?" instead of asking the I/O manager (whose interactive section
  // the caller then holds or, for false, does not need).
  std::optional<bool> interactive;
  // A command for the master's own session to run once connected, whose
  // answer saves a command of its own later (empty: none).
  std::vector<std::string> question;
};

// dravinctl's own user, as `dravinctl env` reports it.
struct DravinctlUser {
  std::optional<uint32_t> UID;
  std::optional<uint32_t> GID;
  std::string User;
};

// The `dravinctl env` command line for a master's session to run, so that
// the level checks of a run need no command of their own; empty when the
// host's dravinctl paths are only known by reading the host (a tar install
// that does not register both).
std::vector<std::string> DravinctlEnvQuestion(const system::Host& host);

// dravinctl's user as the JSON of `dravinctl env` gives it; none when the
// text is not such a record.
std::optional<DravinctlUser> DravinctlUserFromEnv(std::string_view json);

// Marks the failure of the `dravinctl env` run itself (not of finding
// dravinctl), which the manager words by the level asked for.
struct DravinctlEnvFailed {};

struct Parts {
  std::function<std::unique_ptr<Master>(const MasterSpec&)> NewMaster;
  // A local connection over `runner`, or a remote one whose file copies use
  // `localExec` through the control socket.
  std::function<std::shared_ptr<system::connection::Connection>(const system::HostPtr& host,
                                                                util::commander::Commander runner,
                                                                util::commander::Commander localExec,
                                                                const std::string& socketPath)>
      NewConnection;
  // Resolves dravinctl on the host and asks it for its user;
  // ErrDravinctlNotInstalled when it is not there.
  std::function<Result<DravinctlUser>(const Context& ctx, const system::HostPtr& host,
                                      const util::commander::Commander& runner,
                                      const std::shared_ptr<system::connection::Connection>& conn,
                                      system::DravinctlPathsMemo* paths)>
      DravinctlEnv;
  // Appends a sudo layer to a runner (an empty password when none is needed).
  std::function<util::commander::Commander(util::commander::Commander runner, std::string password)> WithSudo;
};

// The parts of a running program.
Parts DefaultParts();

std::shared_ptr<ConnectionManager> NewConnectionManagerWith(std::shared_ptr<util::FileSystem> fs,
                                                            util::commander::Commander exec,
                                                            std::shared_ptr<io::API> io, std::string sshBinaryPath,
                                                            std::string socketDir, int maxSSHSessionsPerHost,
                                                            Parts parts);

}  // namespace rigkit::config::connection_manager
