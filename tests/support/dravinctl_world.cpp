/*
 * Gives tests a simulated dravinctl world that lives in a directory, and runs the simulator
 * program against it. Setup methods change the world through Update, which hands a function to
 * sim::WorldStore, while Read and Calls load from the store again. Run starts the simulator with
 * two environment variables naming the directory and the host, so the directory is what the test
 * and the simulator share. Hosts have to be added before the nodes and per-host settings that
 * refer to them. A world made by Create removes its directory at the end, and one from Open leaves
 * it.
 */
#include "support/dravinctl_world.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "seal.h"
#include "world.h"
#include "world_store.h"

extern char** environ;

namespace rigkit::testing {

namespace {

// Callers check the host with this before they use hosts[host], because that operator would
// silently add a host under a misspelt name.
Status WithHost(sim::World& w, const std::string& host) {
  if (!w.hosts.contains(host)) return Fail(Errorf("no host \"{}\" in the simulated world", host));
  return Ok();
}

// The host's key bytes, made when it has none.
Result<std::string> EnsureKey(sim::World& w, const std::string& host) {
  // at() throws for an unknown host, so the host must have been checked before. A new key is
  // written into the world, so this belongs inside an Update for the key to be kept. The world
  // holds the key as Base64, while callers get the raw bytes.
  sim::Host& h = w.hosts.at(host);
  if (h.secureKey.empty()) {
    auto key = sim::NewSecureKey();
    if (!key) return Fail(key.error());
    h.secureKey = sim::Base64Encode(*key);
  }
  return sim::Base64Decode(h.secureKey);
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

namespace {

// Whether a user who is neither the owner nor in the group can run `path`:
// every directory above it searchable by others, the file runnable by them.
bool runnableByOthers(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  for (auto dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    // The parent of the root directory is the root itself, so without this stop the climb would
    // not end. A relative path ends through the empty parent instead. For example, a program below
    // /root fails the test when /root has mode 0700.
    if (dir == dir.root_path()) break;
  }
  return true;
}

// A copy of the simulator in a folder of the test's own, for builds below a
// folder the SSH login users cannot enter (a checkout in root's home); it
// goes when the test process ends. The store tool the simulator runs for
// BACKUP and RESTORE goes along, beside it, where the simulator looks first.
class SimCopy {
 public:
  // The built path is the starting value and is replaced only when both files have been copied and
  // made executable. If a step fails, Path() still gives the built program.
  explicit SimCopy(const std::string& built) : path_(built) {
    const std::string builtStore = built + "-store";
    if (runnableByOthers(built) && runnableByOthers(builtStore)) return;
    std::string tmpl = "/tmp/rigkit-sim-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    // Setting dir_ at once lets the destructor remove even a half-made copy. mkdtemp creates the
    // directory with mode 0700, so it has to be opened up before other users can enter it.
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    std::error_code ec;
    const std::string copy = dir_ + "/dravinctl";
    const std::string store = dir_ + "/dravinctl-store";
    // The first error stops the later steps, since each one runs only while ec is clear.
    for (const auto& [from, to] : {std::pair{built, copy}, std::pair{builtStore, store}}) {
      if (!ec) std::filesystem::copy_file(from, to, ec);
      if (!ec) std::filesystem::permissions(to, std::filesystem::perms(0755), ec);
    }
    if (!ec) path_ = copy;
  }
  ~SimCopy() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string dir_;
};

}  // namespace

std::string DravinctlSimPath() {
  // The static makes the copy at the first call and keeps it until the process exits, so the
  // returned path stays usable for the whole run.
  static const SimCopy sim(RIGKIT_BINARY_DIR "/tests/fakes/dravinctl/dravinctl");
  return sim.Path();
}

Result<DravinctlWorld> DravinctlWorld::Create() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dravinctl-world-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Errorf("cannot make a world directory: {}", std::strerror(errno)));
  // The object owns the directory before the store is set up, so a failing Init removes it on the
  // way out.
  DravinctlWorld w(tmpl, true);
  if (auto s = sim::WorldStore(tmpl).Init(); !s) return Fail(s.error());
  return w;
}

Result<DravinctlWorld> DravinctlWorld::Open(std::string dir) {
  if (auto s = sim::WorldStore(dir).Init(); !s) return Fail(s.error());
  // The false marks the directory as the caller's, so it outlives this object.
  return DravinctlWorld(std::move(dir), false);
}

// The moved-from object gives up ownership. Otherwise its destructor would delete the directory
// that the new object still uses, for instance when Create returns its result.
DravinctlWorld::DravinctlWorld(DravinctlWorld&& o) noexcept
    : dir_(std::move(o.dir_)), owned_(std::exchange(o.owned_, false)) {}

DravinctlWorld::~DravinctlWorld() {
  if (owned_ && !dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> DravinctlWorld::EnvFor(const std::string& host) const {
  return {"DRAVINCTL_SIM_WORLD=" + dir_, "DRAVINCTL_SIM_HOST=" + host};
}

std::vector<std::pair<std::string, std::string>> DravinctlWorld::SetEnvFor(const std::string& host) const {
  return {{"DRAVINCTL_SIM_WORLD", dir_}, {"DRAVINCTL_SIM_HOST", host}};
}

std::string DravinctlWorld::ConfigLine(const std::string& host) const {
  return "# dravinctl-sim world=" + dir_ + " host=" + host;
}

Status DravinctlWorld::Update(const std::function<Status(sim::World&)>& fn) {
  // The store is opened from the path at each call and no world is cached here, so changes made by
  // simulator processes are seen by the next Read.
  return sim::WorldStore(dir_).Update(fn);
}

Result<sim::World> DravinctlWorld::Read() const { return sim::WorldStore(dir_).Read(); }

Status DravinctlWorld::AddHost(const std::string& host, std::vector<std::string> addresses) {
  // Nodes the simulator creates are real files: never under the machine's
  // own install directory.
  const std::string install = InstallDir(host);
  // A directory that exists already is accepted. The umask reduces the mode given to mkdir, for
  // example from 0777 to 0755 with a umask of 022, so the chmod that follows is what lets other
  // users create nodes here.
  if (::mkdir(install.c_str(), 0777) != 0 && errno != EEXIST) {
    return Fail(Errorf("cannot create {}: {}", install, std::strerror(errno)));
  }
  ::chmod(install.c_str(), 0777);
  return Update([&](sim::World& w) -> Status {
    // A second host of the same name is refused, because the assignments below would overwrite the
    // first one's addresses.
    if (w.hosts.contains(host)) return Fail(Errorf("host \"{}\" is already in the simulated world", host));
    w.hosts[host].addresses = std::move(addresses);
    w.hosts[host].env.defaultInstallDir = install;
    return Ok();
  });
}

std::string DravinctlWorld::InstallDir(const std::string& host) const { return dir_ + "/" + host + "-install"; }

Result<std::string> DravinctlWorld::PlaceNodeMetadataFile(const std::string& host) {
  const std::string path = dir_ + "/" + host + "-nodes.hcl";
  // Both the metadata file and its .lock companion are created, and the version text goes into the
  // first alone. Opening them truncates, so a second call starts the file afresh.
  for (const std::string& p : {path, path + ".lock"}) {
    std::ofstream f(p);
    if (!f) return Fail(Errorf("cannot create {}", p));
    f << (p == path ? "version = 1\n" : "");
  }
  auto s = Update([&](sim::World& w) -> Status {
    // find is used because indexing would add the missing host instead of reporting it.
    auto it = w.hosts.find(host);
    if (it == w.hosts.end()) return Fail(Errorf("host \"{}\" is not in the simulated world", host));
    it->second.env.nodeMetadataFile = path;
    return Ok();
  });
  if (!s) return Fail(s.error());
  return path;
}

Status DravinctlWorld::SetApiVersion(int64_t version) {
  return Update([&](sim::World& w) -> Status {
    w.apiVersion = version;
    return Ok();
  });
}

Status DravinctlWorld::SetHostApiVersion(const std::string& host, int64_t version) {
  return Update([&](sim::World& w) -> Status {
    if (auto s = WithHost(w, host); !s) return s;
    w.hosts[host].apiVersion = version;
    return Ok();
  });
}

Status DravinctlWorld::SetApiVersionText(bool text) {
  return Update([&](sim::World& w) -> Status {
    w.apiVersionText = text;
    return Ok();
  });
}

Status DravinctlWorld::SetVersion(const std::string& version, const std::string& commitHash) {
  return Update([&](sim::World& w) -> Status {
    w.version = version;
    w.commitHash = commitHash;
    return Ok();
  });
}

Status DravinctlWorld::SetHostVersion(const std::string& host, const std::string& version) {
  return Update([&](sim::World& w) -> Status {
    if (auto s = WithHost(w, host); !s) return s;
    w.hosts[host].version = version;
    return Ok();
  });
}

Status DravinctlWorld::SetStartupPolls(int64_t polls) {
  return Update([&](sim::World& w) -> Status {
    w.startupPolls = polls;
    return Ok();
  });
}

// Builds the node inside one Update, in steps that rely on each other: identity and paths first,
// then configuration, password, process state, cluster membership and files. The function passed
// to Update hands the final id back through the captured variable, which matters when the spec
// left it empty and a new one was generated.
Result<std::string> DravinctlWorld::AddNode(const std::string& host, const SimNode& spec) {
  std::string id = spec.dravinId;
  Status s = Update([&](sim::World& w) -> Status {
    if (auto s = WithHost(w, host); !s) return s;
    sim::Host& h = w.hosts[host];
    sim::Node n;
    n.dravinId = id.empty() ? sim::NewDravinId() : id;
    // Ports and ids must be unique within one host only. Two hosts may both have a node on port
    // 3306, although they would share a single real machine.
    for (const sim::Node& other : h.nodes) {
      if (other.port == spec.port) return Fail(Errorf("port {} of host {} is taken", spec.port, host));
      if (other.dravinId == n.dravinId) return Fail(Errorf("node {} exists on host {}", n.dravinId, host));
    }
    n.port = spec.port;
    n.bindAddress = spec.bindAddress;
    n.version = spec.version.empty() ? sim::VersionOf(w, host) : spec.version;
    // All paths hang below the host's install directory: a node with id abc keeps its data in
    // abc/data and its pid file inside that.
    std::string dir = h.env.defaultInstallDir + "/" + n.dravinId;
    n.dravinConfig = dir + "/dravind.cnf";
    n.datadir = dir + "/data";
    n.plancachedir = dir + "/plancache";
    n.tracelogsdir = dir + "/tracelogs";
    n.auditlogsdir = dir + "/auditlogs";
    n.pidFile = n.datadir + "/dravind.pid";
    n.config = {{"port", std::to_string(n.port)}, {"bind_address", n.bindAddress}, {"datadir", n.datadir}};
    // Entries of the spec are applied last and so win over the three defaults. They change the
    // configuration alone: a port given here leaves n.port, which the duplicate check compares, as
    // it was.
    for (const auto& [k, v] : spec.config) n.config[k] = v;
    n.autoRestart = spec.autoRestart;
    n.omitAutoRestart = spec.omitAutoRestart;
    if (spec.password) {
      // The password is sealed with the key of this host, which is made now if the host has none,
      // and only the sealed form is stored.
      auto key = EnsureKey(w, host);
      if (!key) return Fail(key.error());
      auto sealed = sim::Seal(*spec.password, *key);
      if (!sealed) return Fail(sealed.error());
      n.password = *sealed;
    }
    if (spec.processState == "Running") {
      // Added as already up: connectable, its safe restart long done.
      sim::StartProcess(w, n);
      // The counters are cleared after StartProcess, so that nothing it may have put there is left
      // to wait for.
      n.pendingPolls = 0;
      n.resetPolls = 0;
      n.recoveryPolls = 0;
    } else {
      // Any other state is stored as given, without a check against known names.
      n.processState = spec.processState;
    }
    // A node whose role is Unknown exists on its host but does not join the cluster.
    if (spec.role != "Unknown") {
      if (spec.role != "Master" && spec.role != "Aggregator" && spec.role != "Leaf") {
        return Fail(Errorf("unknown role \"{}\"", spec.role));
      }
      sim::Member m;
      m.role = spec.role;
      // The cluster may know the member under another name than the simulated world does, so both
      // are kept: host for the cluster's view and simHost for finding the node.
      m.host = spec.memberHost.empty() ? host : spec.memberHost;
      m.port = n.port;
      m.simHost = host;
      m.dravinId = n.dravinId;
      // Zero stands for no choice, so a leaf with 0 goes into group 1 and a leaf with 2 stays in
      // group 2. Other roles keep the default of the field.
      if (spec.role == "Leaf") m.availabilityGroup = spec.availabilityGroup != 0 ? spec.availabilityGroup : 1;
      m.nodeId = w.cluster.nextNodeId++;
      w.cluster.members.push_back(m);
    }
    if (spec.layOut) {
      if (auto s = sim::LayOutNodeFiles(n); !s) return s;
    }
    // The id has to be copied before the node is moved into the list on the next line.
    id = n.dravinId;
    h.nodes.push_back(std::move(n));
    return Ok();
  });
  if (!s) return Fail(s.error());
  return id;
}

Result<std::string> DravinctlWorld::SecureKey(const std::string& host) {
  std::string key;
  // This is an Update and not a Read because asking for the key may create it.
  Status s = Update([&](sim::World& w) -> Status {
    if (auto s = WithHost(w, host); !s) return s;
    auto k = EnsureKey(w, host);
    if (!k) return Fail(k.error());
    key = *k;
    return Ok();
  });
  if (!s) return Fail(s.error());
  return key;
}

Result<std::string> DravinctlWorld::SealFor(const std::string& host, const std::string& plain) {
  // The key is fetched first, which stores a new one when the host had none, so the sealed text
  // fits the key the world keeps.
  auto key = SecureKey(host);
  if (!key) return Fail(key.error());
  return sim::Seal(plain, *key);
}

Result<std::string> DravinctlWorld::NodePassword(const std::string& host, const std::string& dravinId) {
  auto w = Read();
  if (!w) return Fail(w.error());
  if (auto s = WithHost(*w, host); !s) return Fail(s.error());
  // The pointer leads into the local copy of the world, so it is valid only while w lives and
  // changes through it would not reach the store.
  sim::Node* n = sim::FindNode(*w, host, dravinId);
  if (n == nullptr) return Fail(Errorf("no node {} on host {}", dravinId, host));
  return sim::NodePassword(*w, host, *n);
}

Status DravinctlWorld::AddDatabase(const std::string& name, int64_t partitions) {
  return Update([&](sim::World& w) -> Status {
    w.cluster.databases.push_back(sim::Database{name, partitions});
    return Ok();
  });
}

Status DravinctlWorld::AddFault(const SimFault& f) {
  return Update([&](sim::World& w) -> Status {
    // The fields are filled by position. Several neighbours have the same type, so a changed order
    // in sim::Fault could still compile and mix them up.
    w.faults.push_back(sim::Fault{f.host, f.subcommand, f.match, f.times, f.delayMs, f.stderrText, f.exitCode,
                                  f.badJson, f.stdoutText});
    return Ok();
  });
}

Status DravinctlWorld::ClearFaults() {
  return Update([&](sim::World& w) -> Status {
    w.faults.clear();
    return Ok();
  });
}

Status DravinctlWorld::AddSqlAnswer(const SimSqlAnswer& a) {
  return Update([&](sim::World& w) -> Status {
    // Filled by position as well, so the order has to follow the fields of sim::SqlAnswer.
    w.sql.push_back(sim::SqlAnswer{a.host, a.statement, a.pattern, a.columns, a.rows, a.error, a.times, a.dravinId});
    return Ok();
  });
}

std::string SubcommandLine(const SimCall& call) {
  std::string line = call.subcommand;
  bool after = false;
  for (const auto& a : call.args) {
    // Appending comes before the comparison, so the subcommand is not repeated and global options
    // in front of it are dropped. With the arguments --json, start-node and --all and the
    // subcommand start-node, the result is "start-node --all".
    if (after) line += " " + a;
    if (a == call.subcommand) after = true;
  }
  return line;
}

Result<std::vector<SimCall>> DravinctlWorld::Calls() const {
  auto lines = sim::WorldStore(dir_).ReadCalls();
  if (!lines) return Fail(lines.error());
  std::vector<SimCall> calls;
  for (const auto& j : *lines) {
    SimCall c;
    // value() falls back to the given default when a key is absent. For uid that is -1, so a
    // missing user cannot be mistaken for root, whose id is 0.
    c.seq = j.value("seq", int64_t{0});
    c.host = j.value("host", "");
    c.subcommand = j.value("subcommand", "");
    c.args = j.value("args", std::vector<std::string>{});
    c.uid = j.value("uid", int64_t{-1});
    c.startUs = j.value("startUs", int64_t{0});
    c.endUs = j.value("endUs", int64_t{0});
    calls.push_back(std::move(c));
  }
  return calls;
}

Result<SimRun> DravinctlWorld::Run(const std::string& host, const std::vector<std::string>& args) const {
  static std::atomic<int> runs{0};
  // The process id and an atomic counter keep parallel runs apart, across processes and threads:
  // the second run of process 42 uses .run-42-1 as its stem.
  std::string stem = dir_ + "/.run-" + std::to_string(::getpid()) + "-" + std::to_string(runs++);
  std::string outPath = stem + ".out";
  std::string errPath = stem + ".err";
  std::vector<std::string> argvStore{DravinctlSimPath()};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argvStore is complete, because a later insertion could move the
  // strings and leave them dangling. The environment below is built in the same two steps.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Inherited simulator variables are dropped so that the two added below do not appear twice,
    // which would leave it open which value the child sees.
    if (kv.starts_with("DRAVINCTL_SIM_")) continue;
    envStore.emplace_back(kv);
  }
  for (auto& kv : EnvFor(host)) envStore.push_back(kv);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files and not to pipes, so a child that writes a lot cannot block while the
  // parent sits in waitpid.
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Errorf("cannot start {}: {}", argv[0], std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Errorf("waitpid: {}", std::strerror(errno)));
  }
  SimRun run;
  // A death by signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The files are read after the child has been reaped, when its own output is complete, and are
  // then deleted.
  run.out = ReadWhole(outPath);
  run.err = ReadWhole(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return run;
}

}  // namespace rigkit::testing
