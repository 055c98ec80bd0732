// Simulated SSH hosts for end-to-end tests: one real sshd per host, each
// with its own host key, configuration, address and log, plus the client
// side of the run (key pair, known-hosts file, ssh client configuration and
// `ssh`/`scp` wrappers that use it). Nothing of the machine's own SSH set-up
// is read or changed.
//
//   auto lab = SshLab::Create();            // needs root
//   auto hosts = (*lab)->StartHosts(3);      // 127.0.100.100.., free ports
//   (*lab)->PrependBinDirToPath();           // programs under test find the wrappers
//   hosts[1]->Stop();                        // the host goes down
//
// Hosts can also live in a network namespace of their own (a veth pair, an
// address of a private test subnet on it), for code that refuses loopback
// names.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/commander/commander.h"
#include "util/error.h"

namespace rigkit::testing {

// A host's own view of the machine's package tools: its sshd runs in a
// mount namespace of its own in which the dpkg database (/var/lib/dpkg),
// root's home (so rpm's database ~/.rpmdb), /opt (the install prefix) and
// /usr/local/bin are directories of this host, so installs change nothing of
// the machine and hosts can be installed in parallel. Tools the host does
// not play are hidden by a non-executable file bound over them (not through
// PATH, which sudo's secure_path replaces).
struct PackageView {
  bool dpkg = true;
  bool rpm = true;
  // Paths that get an empty tmpfs of their own.
  std::vector<std::string> tmpfs;
  // Programs put into the view's /usr/local/bin (ahead of /usr/bin on the
  // session's PATH and on sudo's secure_path): name and script text.
  std::vector<std::pair<std::string, std::string>> local_bin;
};

// Makes the directories of a package view in `dir`.
[[nodiscard]] Status SetupPackageView(const std::string& dir, const PackageView& view);
// The shell script that enters the view in `dir` (in a new private mount
// namespace: run it under `unshare --mount --propagation private`) and then
// runs its arguments.
std::string PackageViewScript(const std::string& dir, const PackageView& view);
// A runner of the management host whose every command runs inside the
// view in `dir`, for installs on the local host that must not reach the
// machine's own package databases.
util::commander::Commander PackageViewCommander(const std::string& dir, const PackageView& view);

struct SshHostOptions {
  // Name of the simulated host; also a `Host` alias in the client config.
  std::string name;
  // Extra `SetEnv` entries of this sshd (name, value), seen by every session.
  std::vector<std::pair<std::string, std::string>> set_env;
  // sshd's MaxSessions (sessions per connection).
  int max_sessions = 10;
  // Run sshd inside a network namespace made for this host.
  bool in_netns = false;
  // Run sshd with a package view of its own.
  std::optional<PackageView> package_view;
  // Give every test user (support/sudo_users.h) a home directory of this
  // host's own, bound over the account's home in sshd's mount namespace, so
  // that what a session writes under $HOME stays on this host.
  bool own_home = false;
  // The processor count that `nproc` (with or without --all) answers in this
  // host's sessions: a program of the host's own, first on the session's
  // search path, so hosts of one machine can differ. Without it the
  // machine's own `nproc` answers.
  std::optional<int> nproc;
  // When set, every session runs this shell command instead of the one the
  // client asked for (sshd's ForceCommand): a host where logging in works
  // but the shell answers nothing the suite asks.
  std::string force_command;
  // sshd's port; 0: 22 in a network namespace, a free one on loopback.
  int port = 0;
  // Lines added to this sshd's configuration as they are (for example
  // "ChannelTimeout session:*=2"), for hosts hardened the ways operators
  // harden them.
  std::vector<std::string> sshd_lines;
  // With in_netns and a port other than 22: a second sshd on port 22 of the
  // same address, where ssh goes when it connects with its own defaults. It
  // accepts the lab's login user and key, known to the client, and runs
  // nothing: it records each command it is asked for (DecoyCommands).
  bool decoy_on_22 = false;
  // When set (a path such as /usr/bin/tcsh), the login shell of every test
  // user (support/sudo_users.h) on this host: sshd runs in a mount
  // namespace whose /etc/passwd is a copy with that shell, so the machine's
  // accounts stay as they are.
  std::string login_shell;
};

class SshLab;

class SshHost {
 public:
  ~SshHost();
  SshHost(const SshHost&) = delete;
  SshHost& operator=(const SshHost&) = delete;

  const std::string& Name() const { return opts_.name; }
  // The address sshd listens on (127.0.0.x, or the namespace's address).
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  // "ssh-ed25519 AAAA..." of this host's own key.
  const std::string& HostKey() const { return host_key_; }
  // The network namespace, empty when on loopback.
  const std::string& Netns() const { return netns_; }
  // The directory holding the host's package view (its /opt, /usr/local/bin,
  // root home and dpkg database), empty without one.
  std::string ViewDir() const { return opts_.package_view ? dir_ + "/view" : ""; }
  // With nproc: the directory first on the session's search path.
  std::string SessionBinDir() const { return opts_.nproc ? dir_ + "/bin" : ""; }
  // With own_home: the directory that `user`'s sessions on this host see as
  // their home; empty otherwise.
  std::string HomeOf(const std::string& user) const { return opts_.own_home ? dir_ + "/home/" + user : ""; }
  bool Running() const;
  // What sshd logged so far.
  std::string Log() const;
  // With decoy_on_22: the commands the decoy was asked to run, one a line.
  std::string DecoyCommands() const;
  const std::string& Dir() const { return dir_; }

  // Takes the host down: its sessions and sshd end; new connections fail.
  [[nodiscard]] Status Stop();
  // Freezes the whole sshd tree (every process stopped with SIGSTOP): open
  // connections stay open and new ones are queued, but nothing answers, as
  // with a host that hangs. Stop ends a frozen host as any other.
  [[nodiscard]] Status Freeze();
  // Brings a stopped host up again on the same address and port.
  [[nodiscard]] Status Start();
  // Ends sshd's listener alone, as a restart of sshd does: the connections
  // already made (a master's) go on serving sessions, and every new one is
  // refused, as on a host whose login only the master's connection made
  // (a second factor, a password asked once). Stop ends those connections.
  [[nodiscard]] Status StopListening();

 private:
  friend class SshLab;
  SshHost(SshLab* lab, SshHostOptions opts, std::string dir) : lab_(lab), opts_(std::move(opts)), dir_(std::move(dir)) {}
  [[nodiscard]] Status Setup(int index);
  [[nodiscard]] Status WriteConfig();
  [[nodiscard]] Status StartDecoy();
  [[nodiscard]] Status SetupNetns();
  [[nodiscard]] Status SetupHomes();
  [[nodiscard]] Status SetupLoginShell();
  void TeardownNetns();

  SshLab* lab_;
  SshHostOptions opts_;
  std::string dir_;
  std::string address_;
  int port_ = 0;
  std::string host_key_;
  // Account home -> this host's own directory for it.
  std::vector<std::pair<std::string, std::string>> homes_;
  std::string netns_;
  std::string veth_;
  util::commander::CmdPtr sshd_;
  int pid_ = -1;
  // sshd's processes left serving their connections after StopListening,
  // with their start times, so that a number the system gave again to
  // another process is not taken for one of them.
  std::vector<std::pair<int, std::string>> lingering_;
  util::commander::CmdPtr decoy_;
  int decoy_pid_ = -1;
};

class SshLab {
 public:
  // Makes the run's directory, client key, known-hosts file, client config
  // and wrappers, and the test users (support/sudo_users.h); removes the
  // network namespaces and veths left by test processes that are gone
  // (killed before their hosts could remove them). Sessions log in
  // as LoginUser() unless the target names another user: root's own login
  // files belong to the machine and are not for tests to run. Fails, naming
  // what is missing, without root or sshd.
  [[nodiscard]] static Result<std::unique_ptr<SshLab>> Create();
  ~SshLab();
  SshLab(const SshLab&) = delete;
  SshLab& operator=(const SshLab&) = delete;

  // Starts one host; its name defaults to "host<N>".
  [[nodiscard]] Result<SshHost*> AddHost(SshHostOptions opts = {});
  // Starts n hosts with the given options (names host1..hostN unless set).
  [[nodiscard]] Result<std::vector<SshHost*>> StartHosts(int n, const SshHostOptions& opts = {});

  const std::string& Dir() const { return dir_; }
  const std::string& LoginUser() const { return login_user_; }
  // Holds `ssh` and `scp` wrappers that add `-F <ClientConfig()>`.
  std::string BinDir() const { return dir_ + "/bin"; }
  std::string SshPath() const { return BinDir() + "/ssh"; }
  std::string ScpPath() const { return BinDir() + "/scp"; }
  std::string ClientConfig() const { return dir_ + "/ssh_config"; }
  std::string IdentityFile() const { return dir_ + "/client_key"; }
  std::string KnownHosts() const { return dir_ + "/known_hosts"; }
  // Puts BinDir() first on this process's PATH (inherited by what it runs).
  void PrependBinDirToPath() const;

  const std::vector<std::unique_ptr<SshHost>>& Hosts() const { return hosts_; }

 private:
  friend class SshHost;
  explicit SshLab(std::string dir) : dir_(std::move(dir)) {}
  [[nodiscard]] Status Init();
  [[nodiscard]] Status RewriteClientFiles();

  std::string dir_;
  std::string login_user_;
  std::vector<std::unique_ptr<SshHost>> hosts_;
};

// Runs a command to completion on the management host and fails with its
// output when it does not succeed.
[[nodiscard]] Result<std::string> RunLocal(const std::string& program, const std::vector<std::string>& args,
                                           const std::string& stdin_text = "");

}  // namespace rigkit::testing
