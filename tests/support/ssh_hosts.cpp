/*
 * Runs real sshd processes on the test machine as if they were separate hosts, and writes the ssh
 * client files that reach them. A lab owns a temporary directory, the client's key and config, and
 * its hosts; adding a host prepares its directory, address and sshd config, rewrites the client
 * files, then starts sshd and waits until it accepts connections. A host listens on a loopback
 * address or inside its own network namespace, and can see private mounts in place of the
 * machine's homes, passwd file and package database. Machine-wide resources, namely the key pool
 * and the namespace subnets, are guarded by lock files, since several test processes may run at
 * once. Teardown goes the other way: processes first, then namespaces, then the directory.
 */
#include "support/ssh_hosts.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "support/sudo_users.h"
#include "util/commander/exec_cmd.h"

namespace rigkit::testing {

using namespace std::chrono_literals;
using util::commander::Captured;
using util::commander::LocalCommander;
using util::commander::RunCaptured;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

// The mode is set with chmod after the write, so the umask cannot narrow it; the decoy's log needs
// its full 0666.
Status WriteText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream f(path, std::ios::trunc);
  if (!f) return Fail(Errorf("cannot write {}", path));
  f << text;
  f.close();
  if (!f || chmod(path.c_str(), mode) != 0) return Fail(Errorf("cannot write {}", path));
  return Ok();
}

// A missing file reads as empty text. Start and StartTime rely on this to tell that a process has
// left /proc.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// A port nobody listens on at that address right now.
Result<int> FreePort(const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error("socket failed"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname then tells which one it took.
  sa.sin_port = 0;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return Fail(Errorf("cannot bind {}", address));
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The port is free again from here on, so another process may take it before sshd binds it.
  // Start therefore tries again with a new port.
  close(fd);
  return static_cast<int>(ntohs(sa.sin_port));
}

// A completed TCP connect is the sign that sshd listens. The connection is dropped at once, with
// no SSH exchange.
bool Accepts(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Parent pid of every process, from /proc.
std::multimap<int, int> ChildrenByParent() {
  std::multimap<int, int> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    // Names that are not numbers, such as "self", come out of atoi as 0 and are skipped.
    if (pid <= 0) continue;
    std::string stat = ReadText(fmt::format("/proc/{}/stat", pid));
    // The process name stands in parentheses and may itself hold spaces or ')', so the last ')'
    // ends it. From "42 (a) b) S 7 ..." the rest starts at "S 7": state S, parent 7.
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    char state;
    int ppid;
    if (rest >> state >> ppid) out.emplace(ppid, pid);
  }
  closedir(d);
  return out;
}

// Walks one snapshot of /proc, without `pid` itself in the result. A child forked after the
// snapshot is not seen, which is why FreezeTree calls this repeatedly.
std::vector<int> Descendants(int pid) {
  auto tree = ChildrenByParent();
  std::vector<int> out;
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    auto [b, e] = tree.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// Quotes and backslashes get a backslash, so a value with spaces stays one argument in
// sshd_config: a"b becomes "a\"b".
std::string ConfigQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Serialises the choice of namespace subnets among concurrent test processes.
class FileLock {
 public:
  // Blocks until the other holder lets go. O_CLOEXEC keeps the descriptor out of started programs,
  // which would otherwise hold the lock after this object is gone.
  explicit FileLock(const char* path) : fd_(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    // Closing the descriptor releases the lock; the kernel does the same if the process dies, so a
    // killed test leaves none behind.
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
};

// Key pairs come from a pool of the machine's own, made once and copied into
// each lab: ssh-keygen is one of the slower process starts of a lab, which
// made one for its client and one per host. Host i of every lab has the same
// key; labs share no known-hosts file, so none can tell.
constexpr const char* kKeyPool = "/run/rigkit-test-keys";

// Makes the pair of `slot` on first use, then copies it to `dest` and `dest`.pub. The lock covers
// only the making, since a finished pair is not written again.
Status CopyPoolKey(const std::string& slot, const std::string& dest) {
  mkdir(kKeyPool, 0700);
  const std::string key = fmt::format("{}/{}", kKeyPool, slot);
  {
    FileLock lock("/run/rigkit-test-keys.lock");
    // The public half is the sign of a finished pair, as ssh-keygen writes it after the private
    // one.
    if (access((key + ".pub").c_str(), F_OK) != 0) {
      // ssh-keygen would ask before it replaced a half-made pair.
      unlink(key.c_str());
      auto made = RunLocal("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", slot, "-f", key});
      if (!made) return Fail(made.error());
    }
  }
  const std::string secret = ReadText(key);
  // The key is private from its creation, as ssh refuses an identity file that others can read.
  // O_EXCL makes an existing `dest` an error.
  int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("cannot write {}", dest));
  const bool written = write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
  close(fd);
  // An empty secret means that the pool file could not be read, as ReadText reports no error of
  // its own.
  if (!written || secret.empty()) return Fail(Errorf("cannot write {}", dest));
  return WriteText(dest + ".pub", ReadText(key + ".pub"), 0644);
}

}  // namespace

// Returns the program's standard output. A failure carries both output streams in its text, so a
// caller can pass the error on as it is.
Result<std::string> RunLocal(const std::string& program, const std::vector<std::string>& args,
                             const std::string& stdin_text) {
  Captured c = RunCaptured(Context::Background(), LocalCommander(), program, args, stdin_text);
  if (!c.result.ok()) {
    return Fail(Errorf("{}\nstdout: {}\nstderr: {}", c.result.error().What(), c.stdout_text, c.stderr_text));
  }
  return c.stdout_text;
}

// ---- SshLab ---------------------------------------------------------------

Result<std::unique_ptr<SshLab>> SshLab::Create() {
  if (geteuid() != 0) return Fail(Error("SSH test hosts need root (sshd, network namespaces)"));
  if (access(kSshd, X_OK) != 0) return Fail(Error("sshd not found at /usr/sbin/sshd: install openssh-server"));
  if (access("/usr/bin/ssh", X_OK) != 0 || access("/usr/bin/ssh-keygen", X_OK) != 0) {
    return Fail(Error("ssh or ssh-keygen not found: install openssh-client"));
  }
  // An array and not a string literal, because mkdtemp writes the chosen name over the X's.
  char tmpl[] = "/tmp/rigkit-ssh-XXXXXX";
  if (!mkdtemp(tmpl)) return Fail(Error("mkdtemp failed"));
  // Readable by the test users, whose sshd sessions read authorized_keys here.
  chmod(tmpl, 0755);
  std::unique_ptr<SshLab> lab(new SshLab(tmpl));
  // If Init fails, the unique_ptr destroys the lab, and its destructor clears up the directory
  // made above.
  if (auto st = lab->Init(); !st) return Fail(st.error());
  return lab;
}

namespace {

// Namespaces "rigkit-<pid>-<slot>" whose test process is gone, with their
// veths "rkv<slot>o": a killed test never ran its hosts' teardown.
void RemoveStaleNetns() {
  // Without the ip tool there is nothing to clear, and loopback hosts work without it, so this is
  // no error.
  if (access("/usr/sbin/ip", X_OK) != 0 && access("/usr/bin/ip", X_OK) != 0) return;
  // The same lock as in SetupNetns. Veth names depend on the slot alone, so clearing must not run
  // while another process sets up a slot.
  FileLock lock("/run/rigkit-test-netns.lock");
  auto listed = RunLocal("ip", {"netns", "list"});
  if (!listed) return;
  std::istringstream lines(*listed);
  std::string line;
  while (std::getline(lines, line)) {
    // ip may add "(id: N)" after a name; the name ends at the first space, or at the end of the
    // line.
    std::string name = line.substr(0, line.find(' '));
    int pid = 0;
    int slot = 0;
    char tail = 0;
    // The %c catches trailing text: "rigkit-12-3" converts two fields and passes, "rigkit-12-3x"
    // converts three and is skipped.
    if (std::sscanf(name.c_str(), "rigkit-%d-%d%c", &pid, &slot, &tail) != 2 || pid <= 0) continue;
    // Signal 0 only asks whether the process exists. An error other than ESRCH, such as a lack of
    // permission, still means that it is there.
    if (kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)RunLocal("ip", {"link", "del", fmt::format("rkv{}o", slot)});
    (void)RunLocal("ip", {"netns", "del", name});
  }
}

}  // namespace

// Prepares what the hosts share. The client key must exist before authorized_keys is copied from
// it. The last step writes client files without a host yet, so the wrappers have a config to name
// from the start.
Status SshLab::Init() {
  RemoveStaleNetns();
  auto users = EnsureSudoUsers();
  if (!users) return Fail(users.error());
  login_user_ = users->login.name;
  // sshd refuses to start without its privilege-separation directory.
  mkdir("/run/sshd", 0755);
  mkdir(BinDir().c_str(), 0755);
  if (auto st = CopyPoolKey("rigkit-test", IdentityFile()); !st) return st;
  if (auto st = WriteText(dir_ + "/authorized_keys", ReadText(IdentityFile() + ".pub"), 0644); !st) return st;
  for (const char* tool : {"ssh", "scp"}) {
    // The absolute path keeps the wrapper from finding itself once BinDir is first in PATH.
    std::string script = fmt::format("#!/bin/sh\nexec /usr/bin/{} -F '{}' \"$@\"\n", tool, ClientConfig());
    if (auto st = WriteText(BinDir() + "/" + tool, script, 0755); !st) return st;
  }
  return RewriteClientFiles();
}

// Writes both files anew from `hosts_`, so they must be rewritten whenever a host is added or its
// port changes; with strict host key checking, a stale entry would make ssh refuse the host.
Status SshLab::RewriteClientFiles() {
  std::string config;
  std::string known;
  for (const auto& h : hosts_) {
    config += fmt::format("Host {}\n  HostName {}\n  Port {}\n\n", h->Name(), h->Address(), h->Port());
    // known_hosts names port 22 by the bare address and other ports as [address]:port. A host on
    // 2222 with a decoy gets both lines, so the decoy passes the key check too.
    if (h->Port() == 22 || h->opts_.decoy_on_22) {
      known += fmt::format("{} {}\n", h->Address(), h->HostKey());
    }
    if (h->Port() != 22) {
      known += fmt::format("[{}]:{} {}\n", h->Address(), h->Port(), h->HostKey());
    }
  }
  // ssh takes the first value it finds for an option, so the common block comes after those of the
  // hosts.
  config += fmt::format(
      "Host *\n"
      "  User {}\n"
      "  IdentityFile {}\n"
      "  IdentitiesOnly yes\n"
      "  UserKnownHostsFile {}\n"
      "  GlobalKnownHostsFile /dev/null\n"
      "  StrictHostKeyChecking yes\n"
      "  UpdateHostKeys no\n"
      "  ConnectTimeout 10\n"
      "  LogLevel ERROR\n",
      login_user_, IdentityFile(), KnownHosts());
  if (auto st = WriteText(ClientConfig(), config, 0644); !st) return st;
  return WriteText(KnownHosts(), known, 0644);
}

// Changes the environment of the whole test process. A second call finds the directory in front
// already and adds nothing.
void SshLab::PrependBinDirToPath() const {
  const char* path = std::getenv("PATH");
  std::string current = path ? path : "/usr/bin:/bin";
  if (current.starts_with(BinDir() + ":")) return;
  setenv("PATH", (BinDir() + ":" + current).c_str(), 1);
}

// The index is the count of hosts so far: the first unnamed host is "host1" with index 0. The name
// is also its directory, so a duplicate name fails at mkdir.
Result<SshHost*> SshLab::AddHost(SshHostOptions opts) {
  int index = static_cast<int>(hosts_.size());
  if (opts.name.empty()) opts.name = fmt::format("host{}", index + 1);
  std::string dir = fmt::format("{}/{}", dir_, opts.name);
  if (mkdir(dir.c_str(), 0755) != 0) return Fail(Errorf("cannot make {}", dir));
  std::unique_ptr<SshHost> host(new SshHost(this, std::move(opts), dir));
  if (auto st = host->Setup(index); !st) return Fail(st.error());
  hosts_.push_back(std::move(host));
  // The host must be in `hosts_` by now to appear in the client files. Start comes after, and
  // rewrites them itself if it has to change the port.
  if (auto st = RewriteClientFiles(); !st) return Fail(st.error());
  if (auto st = hosts_.back()->Start(); !st) return Fail(st.error());
  // The lab keeps ownership. The pointer stays valid as the vector grows, because the vector moves
  // only the unique_ptrs.
  return hosts_.back().get();
}

// A name in `opts` serves as a prefix: "web" with n = 2 gives "web1" and "web2". Hosts started
// before a failure stay with the lab.
Result<std::vector<SshHost*>> SshLab::StartHosts(int n, const SshHostOptions& opts) {
  std::vector<SshHost*> out;
  for (int i = 0; i < n; ++i) {
    SshHostOptions o = opts;
    if (!o.name.empty()) o.name += std::to_string(i + 1);
    auto h = AddHost(o);
    if (!h) return Fail(h.error());
    out.push_back(*h);
  }
  return out;
}

SshLab::~SshLab() {
  // The hosts go first, while their configs and logs are still there; only then can the directory
  // be removed.
  hosts_.clear();
  // Being set is enough to keep the directory, whatever the value.
  if (!std::getenv("RIGKIT_KEEP_SSH_LAB")) {
    (void)RunLocal("/bin/rm", {"-rf", dir_});
  }
}

// ---- SshHost --------------------------------------------------------------

Status SshHost::Setup(int index) {
  // Fixes the key, then address and port, then the optional parts. The config is written last
  // because it needs the address and port.
  if (auto st = CopyPoolKey(fmt::format("host-{}", index), dir_ + "/host_key"); !st) return st;
  std::string pub = Trim(ReadText(dir_ + "/host_key.pub"));
  // A public key line reads "type key comment". Cutting at the last space drops the comment and
  // leaves the form that known_hosts takes.
  host_key_ = pub.substr(0, pub.rfind(' '));
  if (opts_.in_netns) {
    if (auto st = SetupNetns(); !st) return st;
    port_ = opts_.port != 0 ? opts_.port : 22;
    // Both daemons would listen on the same address and port.
    if (opts_.decoy_on_22 && port_ == 22) return Fail(Error("a decoy on port 22 needs the host on another port"));
  } else if (opts_.port != 0 || opts_.decoy_on_22) {
    return Fail(Error("a fixed port and a decoy need a host in a network namespace"));
  } else {
    // Every lab address has octets of one length, so that no address is the
    // beginning of another: a test that looks for one host's address in a
    // command's output never matches a different host's.
    if (index > 155) return Fail(Error("too many loopback hosts"));
    address_ = fmt::format("127.0.100.{}", 100 + index);
    auto port = FreePort(address_);
    if (!port) return Fail(port.error());
    port_ = *port;
  }
  if (opts_.package_view) {
    if (auto st = SetupPackageView(ViewDir(), *opts_.package_view); !st) return st;
  }
  if (opts_.own_home) {
    if (auto st = SetupHomes(); !st) return st;
  }
  if (!opts_.login_shell.empty()) {
    if (auto st = SetupLoginShell(); !st) return st;
  }
  if (opts_.nproc) {
    if (mkdir(SessionBinDir().c_str(), 0755) != 0) return Fail(Errorf("cannot make {}", SessionBinDir()));
    std::string script = fmt::format("#!/bin/sh\necho {}\n", *opts_.nproc);
    if (auto st = WriteText(SessionBinDir() + "/nproc", script, 0755); !st) return st;
  }
  return WriteConfig();
}

// Makes a private home for each test user, owned by that user. Nothing is mounted yet: Start binds
// each pair in `homes_`, machine path first, inside sshd's mount namespace.
Status SshHost::SetupHomes() {
  auto users = EnsureSudoUsers();
  if (!users) return Fail(users.error());
  for (const SudoUser* u : {&users->login, &users->with_password, &users->with_password_retries,
                            &users->without_password}) {
    std::string own = HomeOf(u->name);
    std::error_code ec;
    std::filesystem::create_directories(own, ec);
    if (ec) return Fail(Errorf("cannot make {}: {}", own, ec.message()));
    if (chown(own.c_str(), u->uid, u->gid) != 0 || chmod(own.c_str(), 0755) != 0) {
      return Fail(Errorf("cannot hand {} to {}", own, u->name));
    }
    homes_.emplace_back(u->home, own);
  }
  chmod((dir_ + "/home").c_str(), 0755);
  return Ok();
}

// Writes a copy of /etc/passwd in which the test users have another shell; Start mounts it over
// the real file, which stays unchanged.
Status SshHost::SetupLoginShell() {
  if (access(opts_.login_shell.c_str(), X_OK) != 0) {
    return Fail(Errorf("{} not found: scripts/install-deps.sh installs it", opts_.login_shell));
  }
  auto users = EnsureSudoUsers();
  if (!users) return Fail(users.error());
  std::set<std::string> names;
  for (const SudoUser* u : {&users->login, &users->with_password, &users->with_password_retries,
                            &users->without_password}) {
    names.insert(u->name);
  }
  std::ifstream in("/etc/passwd");
  std::string text, line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    const auto last = line.rfind(':');
    // The shell is the last field, so the text up to and with the last colon is kept. A line needs
    // two different colons to count as an entry.
    if (colon != std::string::npos && last != colon && names.contains(line.substr(0, colon))) {
      line = line.substr(0, last + 1) + opts_.login_shell;
    }
    text += line + "\n";
  }
  return WriteText(dir_ + "/passwd", text, 0644);
}

// Lays out under `v` what PackageViewScript later mounts. The empty dpkg status file stands for a
// host with no packages installed.
Status SetupPackageView(const std::string& v, const PackageView& view) {
  if (access("/usr/bin/unshare", X_OK) != 0) return Fail(Error("unshare not found: install util-linux"));
  for (const char* d : {"opt", "usr-local-bin", "root", "dpkg/info", "dpkg/updates", "dpkg/triggers",
                        "dpkg/alternatives", "dpkg/parts"}) {
    std::error_code ec;
    std::filesystem::create_directories(v + "/" + d, ec);
    if (ec) return Fail(Errorf("cannot make {}/{}: {}", v, d, ec.message()));
  }
  for (const char* f : {"dpkg/status", "dpkg/available", "dpkg/lock", "dpkg/lock-frontend", "dpkg/triggers/Unincorp",
                        "dpkg.log"}) {
    if (auto st = WriteText(v + "/" + f, "", 0644); !st) return st;
  }
  // Mounted over a tool that the host should lack. Without an execute bit it cannot be run, so an
  // X_OK test on the tool's path fails as well.
  if (auto st = WriteText(v + "/hidden", "this tool is not on this host\n", 0644); !st) return st;
  chmod((v + "/root").c_str(), 0700);
  for (const auto& [name, text] : view.local_bin) {
    if (auto st = WriteText(v + "/usr-local-bin/" + name, text, 0755); !st) return st;
  }
  return Ok();
}

// Returns shell text and mounts nothing itself. It is meant for root in a private mount namespace.
// `set -e` ends it at a failed mount, before the command could run against the machine's own
// directories. Paths stand in single quotes and must not contain one.
std::string PackageViewScript(const std::string& v, const PackageView& pv) {
  std::string script = "set -e\n";
  auto bind = [&](const std::string& from, const std::string& to) {
    script += fmt::format("mount --bind '{}' '{}'\n", from, to);
  };
  bind(v + "/dpkg", "/var/lib/dpkg");
  bind(v + "/root", "/root");
  bind(v + "/opt", "/opt");
  bind(v + "/usr-local-bin", "/usr/local/bin");
  // A bind mount needs an existing target, hence the test here and for the hidden tools.
  script += fmt::format("if [ -e /var/log/dpkg.log ]; then mount --bind '{}/dpkg.log' /var/log/dpkg.log; fi\n", v);
  std::vector<std::string> hide;
  if (!pv.dpkg) hide.insert(hide.end(), {"/usr/bin/dpkg", "/usr/bin/dpkg-query", "/usr/bin/dpkg-deb"});
  if (!pv.rpm) hide.insert(hide.end(), {"/usr/bin/rpm", "/usr/bin/rpmbuild"});
  for (const auto& h : hide) script += fmt::format("if [ -e '{0}' ]; then mount --bind '{1}/hidden' '{0}'; fi\n", h, v);
  // Comes after the binds, so a mount point below /opt is created in the view's directory and not
  // in the machine's.
  for (const auto& t : pv.tmpfs) script += fmt::format("mkdir -p '{0}'\nmount -t tmpfs tmpfs '{0}'\n", t);
  // Replaces the shell with the wrapped command, so the process keeps its pid.
  script += "exec \"$@\"\n";
  return script;
}

// Each command gets a mount namespace of its own, but the bound directories last, so what one
// command installs the next one sees. A tmpfs starts empty each time. SetupPackageView must have
// filled `dir` before.
util::commander::Commander PackageViewCommander(const std::string& dir, const PackageView& view) {
  const std::string script = PackageViewScript(dir, view);
  util::commander::Commander local = LocalCommander();
  return [local, script](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    // sh takes the word after the script as `$0`, here "view"; the program and its arguments
    // become "$@".
    std::vector<std::string> argv = {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "view", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return local(ctx, "/usr/bin/unshare", argv);
  };
}

Status SshHost::WriteConfig() {
  // StrictModes is off because authorized_keys lies below /tmp, and sshd would reject a key file
  // under a directory that others can write to.
  std::string config = fmt::format(
      "ListenAddress {}:{}\n"
      "HostKey {}/host_key\n"
      "PidFile none\n"
      "AuthorizedKeysFile {}/authorized_keys\n"
      "StrictModes no\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "PermitRootLogin prohibit-password\n"
      "UsePAM no\n"
      "Subsystem sftp internal-sftp\n"
      "MaxSessions {}\n"
      "MaxStartups 100:30:200\n"
      "PrintMotd no\n"
      "PrintLastLog no\n"
      "UseDNS no\n"
      "LogLevel VERBOSE\n",
      address_, port_, dir_, lab_->Dir(), opts_.max_sessions);
  // A copy, so that a second WriteConfig, after a change of port, does not add PATH twice.
  auto setEnv = opts_.set_env;
  if (opts_.nproc) {
    // sshd applies SetEnv after its own default search path.
    setEnv.emplace_back("PATH", SessionBinDir() + ":/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin");
  }
  // The variables share one SetEnv line, as sshd uses the first value of a keyword.
  if (!setEnv.empty()) {
    config += "SetEnv";
    for (const auto& [k, v] : setEnv) config += " " + ConfigQuote(k + "=" + v);
    config += "\n";
  }
  for (const auto& line : opts_.sshd_lines) config += line + "\n";
  if (!opts_.force_command.empty()) config += "ForceCommand " + opts_.force_command + "\n";
  if (opts_.decoy_on_22) {
    // The decoy: the host's key and the lab's login, one command that only
    // records what was asked.
    const std::string log = dir_ + "/decoy-commands";
    // The forced command runs as the user who logged in and appends to this file, so others than
    // root must be able to write it.
    if (auto st = WriteText(log, "", 0666); !st) return st;
    std::string decoy = fmt::format(
        "ListenAddress {}:22\n"
        "HostKey {}/host_key\n"
        "PidFile none\n"
        "AuthorizedKeysFile {}/authorized_keys\n"
        "StrictModes no\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "PermitRootLogin prohibit-password\n"
        "UsePAM no\n"
        "MaxStartups 100:30:200\n"
        "UseDNS no\n"
        "ForceCommand printf '%s\\n' \"$SSH_ORIGINAL_COMMAND\" >> {}\n",
        address_, dir_, lab_->Dir(), log);
    if (auto st = WriteText(dir_ + "/decoy_config", decoy, 0644); !st) return st;
  }
  // sshd checks it as it starts; Start asks sshd -t why only when it fails.
  return WriteText(dir_ + "/sshd_config", config, 0644);
}

// Finds a free subnet, then joins the machine and a new namespace by a veth pair. The lock is held
// until the outside address is set; otherwise two processes could both see the same subnet as
// free.
Status SshHost::SetupNetns() {
  if (access("/usr/sbin/ip", X_OK) != 0 && access("/usr/bin/ip", X_OK) != 0) {
    return Fail(Error("ip not found: install iproute2"));
  }
  FileLock lock("/run/rigkit-test-netns.lock");
  auto used = RunLocal("ip", {"-o", "-4", "addr", "show"});
  if (!used) return Fail(used.error());
  // One /30 of 10.213.0.0/16 per namespace host: .1 outside, .2 inside.
  // Only the /30s whose addresses have three-digit octets are used, so that
  // no host's address is the beginning of another's (10.213.100.102 and
  // 10.213.100.1022 cannot both occur; 10.213.0.2 and 10.213.0.22 could).
  constexpr int kFirstQuad = 25;  // (25 * 4) + 1 = 101
  // 39 subnets per third octet, with last octets starting at 100 and ending at 252, whose inside
  // address is .254.
  constexpr int kQuads = 64 - kFirstQuad;
  auto octets = [](int k) { return std::pair{100 + k / kQuads, (kFirstQuad + k % kQuads) * 4}; };
  int slot = -1;
  for (int k = 0; k < 156 * kQuads; ++k) {
    auto [third, base] = octets(k);
    // The space before and the slash after make the search match a whole address and not a part of
    // one.
    std::string outside = fmt::format("10.213.{}.{}/", third, base + 1);
    if (used->find(" " + outside) == std::string::npos) {
      slot = k;
      break;
    }
  }
  if (slot < 0) return Fail(Error("no free test subnet for a network namespace"));
  auto [third, base] = octets(slot);
  std::string outside = fmt::format("10.213.{}.{}", third, base + 1);
  address_ = fmt::format("10.213.{}.{}", third, base + 2);
  // RemoveStaleNetns reads the pid and the slot back from this name, so the two formats must
  // agree.
  netns_ = fmt::format("rigkit-{}-{}", getpid(), slot);
  veth_ = fmt::format("rkv{}o", slot);
  std::string inner = fmt::format("rkv{}i", slot);
  // The order matters: an interface loses its addresses when it changes namespace, so the inner
  // end is moved first and gets its address there.
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", netns_},
      {"link", "add", veth_, "type", "veth", "peer", "name", inner},
      {"link", "set", inner, "netns", netns_},
      {"addr", "add", outside + "/30", "dev", veth_},
      {"link", "set", veth_, "up"},
      {"netns", "exec", netns_, "ip", "addr", "add", address_ + "/30", "dev", inner},
      {"netns", "exec", netns_, "ip", "link", "set", inner, "up"},
      {"netns", "exec", netns_, "ip", "link", "set", "lo", "up"},
  };
  for (const auto& args : steps) {
    if (auto r = RunLocal("ip", args); !r) {
      // Also run after a partial setup: deleting something that was not made yet fails, and that
      // result is ignored.
      TeardownNetns();
      return Fail(Wrap(r.error(), "cannot set up the network namespace of " + opts_.name));
    }
  }
  return Ok();
}

// Removing the outer end takes its peer along. The names are cleared, so a second call does
// nothing.
void SshHost::TeardownNetns() {
  if (!veth_.empty()) (void)RunLocal("ip", {"link", "del", veth_});
  if (!netns_.empty()) (void)RunLocal("ip", {"netns", "del", netns_});
  veth_.clear();
  netns_.clear();
}

Status SshHost::StartDecoy() {
  if (!opts_.decoy_on_22 || decoy_) return Ok();
  decoy_ = LocalCommander()(Context::Background(), "ip",
                            {"netns", "exec", netns_, kSshd, "-D", "-E", dir_ + "/decoy.log", "-f",
                             dir_ + "/decoy_config"});
  auto pid = decoy_->Start();
  if (!pid) {
    decoy_.reset();
    return Fail(pid.error());
  }
  decoy_pid_ = *pid;
  // Up to 200 tries, 25 ms apart, so about five seconds.
  for (int i = 0; i < 200; ++i) {
    if (Accepts(address_, 22)) return Ok();
    std::this_thread::sleep_for(25ms);
  }
  return Fail(Errorf("the decoy sshd of {} did not start; its log:\n{}", opts_.name, ReadText(dir_ + "/decoy.log")));
}

// Holds one entry per session on the decoy, in order; a login without a command adds an empty
// line.
std::string SshHost::DecoyCommands() const { return ReadText(dir_ + "/decoy-commands"); }

// Starts the decoy if there is one, then sshd unless it runs already, and returns once the port
// accepts connections. -D keeps sshd in the foreground and each wrapper replaces itself by exec,
// so the pid of the started process ends up as the listener's.
Status SshHost::Start() {
  if (auto st = StartDecoy(); !st) return st;
  if (Running()) return Ok();
  std::vector<std::string> sshd_args = {"-D", "-E", dir_ + "/sshd.log", "-f", dir_ + "/sshd_config"};
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<std::string> argv = {kSshd};
    argv.insert(argv.end(), sshd_args.begin(), sshd_args.end());
    // Wrappers are put in front from the inside out. With both, the command reads: unshare, sh, ip
    // netns exec, sshd.
    if (!netns_.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", netns_});
    if (opts_.package_view || !homes_.empty() || !opts_.login_shell.empty()) {
      // The mount namespace is private, so nothing mounted here reaches the
      // machine.
      std::string script = "set -e\n";
      for (const auto& [home, own] : homes_) script += fmt::format("mount --bind '{}' '{}'\n", own, home);
      if (!opts_.login_shell.empty()) script += fmt::format("mount --bind '{}/passwd' /etc/passwd\n", dir_);
      // PackageViewScript ends in its own exec, so it must come last; without a view the exec is
      // added here.
      script += opts_.package_view ? PackageViewScript(ViewDir(), *opts_.package_view) : "exec \"$@\"\n";
      argv.insert(argv.begin(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                 "view"});
    }
    std::string program = argv.front();
    argv.erase(argv.begin());
    sshd_ = LocalCommander()(Context::Background(), program, argv);
    auto pid = sshd_->Start();
    if (!pid) return Fail(pid.error());
    pid_ = *pid;
    for (int i = 0; i < 200; ++i) {
      if (Accepts(address_, port_)) return Ok();
      std::string state = ReadText(fmt::format("/proc/{}/stat", *pid));
      // An sshd that ended stays a zombie until Wait collects it, seen as state Z after the name.
      // Stopping here saves the rest of the five seconds.
      if (state.empty() || state.find(") Z") != std::string::npos) break;  // sshd gave up
      std::this_thread::sleep_for(25ms);
    }
    (void)sshd_->Wait();
    sshd_.reset();
    // A host in a namespace has its ports to itself, so another port would not help.
    if (!netns_.empty()) break;
    // Someone took the port meanwhile: take another.
    auto port = FreePort(address_);
    if (!port) return Fail(port.error());
    port_ = *port;
    // The port stands in sshd's config as well as in the client's config and known_hosts, so each
    // must be rewritten before the next attempt.
    if (auto st = WriteConfig(); !st) return st;
    if (auto st = lab_->RewriteClientFiles(); !st) return st;
  }
  // sshd -t names the bad line of a config; if it finds none, the log is the next best account.
  if (auto check = RunLocal(kSshd, {"-t", "-f", dir_ + "/sshd_config"}); !check) {
    return Fail(Wrap(check.error(), fmt::format("sshd of {} rejects the test configuration", opts_.name)));
  }
  return Fail(Errorf("sshd of {} did not start; its log:\n{}", opts_.name, Log()));
}

// Tells whether a process is held, not whether it answers: a frozen sshd still counts as running.
bool SshHost::Running() const { return sshd_ != nullptr; }

std::string SshHost::Log() const { return ReadText(dir_ + "/sshd.log"); }

namespace {

// Stops `pid` and all its descendants; a stopped process cannot fork, so
// the set is complete when a pass finds no new one.
// The start time of process `pid` (in clock ticks after boot, as the
// kernel gives it), empty once it is gone.
std::string StartTime(int pid) {
  std::string stat = ReadText(fmt::format("/proc/{}/stat", pid));
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return "";
  // The text now begins with the state, which is field 3, so the counter below starts there.
  std::istringstream fields(stat.substr(at + 1));
  std::string field;
  // After the name: the state is the third field, the start time the 22nd.
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
    if (i == 22) return field;
  }
  return "";
}

// The result includes `pid`. If a child forks just before it is stopped, one pass misses the new
// process and the next finds it; the loop ends with a pass that adds nothing.
std::set<int> FreezeTree(int pid) {
  std::set<int> frozen{pid};
  kill(pid, SIGSTOP);
  for (;;) {
    bool more = false;
    for (int p : Descendants(pid)) {
      if (frozen.insert(p).second) {
        kill(p, SIGSTOP);
        more = true;
      }
    }
    if (!more) break;
  }
  return frozen;
}

}  // namespace

// Makes a host that hangs: the kernel still completes TCP connects to the open port, but nobody
// answers. The process is still held, so Stop can end it later.
Status SshHost::Freeze() {
  if (!sshd_) return Fail(Errorf("sshd of {} is not running", opts_.name));
  (void)FreezeTree(pid_);
  return Ok();
}

// Ends the listener and keeps live sessions going. Running() is false afterwards, so Start can
// bring up a new listener beside them.
Status SshHost::StopListening() {
  if (!sshd_) return Fail(Errorf("sshd of {} is not running", opts_.name));
  // The listener leaves its connections' processes running when it ends of
  // SIGTERM; they are remembered before they lose it as their parent.
  for (int p : Descendants(pid_)) lingering_.emplace_back(p, StartTime(p));
  kill(pid_, SIGTERM);
  (void)sshd_->Wait();
  sshd_.reset();
  pid_ = -1;
  return Ok();
}

// Safe to repeat, as each part clears its own record. Lingering sessions come before the check of
// `sshd_`, since after StopListening they are all that is left.
Status SshHost::Stop() {
  if (decoy_) {
    // SIGKILL also ends a stopped process, so no SIGCONT is needed.
    for (int p : FreezeTree(decoy_pid_)) kill(p, SIGKILL);
    (void)decoy_->Wait();
    decoy_.reset();
    decoy_pid_ = -1;
  }
  for (const auto& [p, started] : lingering_) {
    // Pids are used again. If pid 500 was noted with start time 81234 and now shows 90001, it is a
    // different process and must be left alone.
    if (started.empty() || StartTime(p) != started) continue;  // gone already
    for (int q : FreezeTree(p)) kill(q, SIGKILL);
  }
  lingering_.clear();
  if (!sshd_) return Ok();
  // sshd's per-connection processes run in sessions of their own, so a
  // signal to the listener alone would leave live connections behind. Freeze
  // the whole tree first, then kill it.
  for (int p : FreezeTree(pid_)) kill(p, SIGKILL);
  (void)sshd_->Wait();
  sshd_.reset();
  pid_ = -1;
  return Ok();
}

SshHost::~SshHost() {
  (void)Stop();
  // After Stop, because a namespace lives on without its name while a process is still in it.
  TeardownNetns();
}

}  // namespace rigkit::testing
