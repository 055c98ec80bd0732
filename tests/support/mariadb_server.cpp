/*
 * Runs private MariaDB servers for tests. The first use in a process finds the programs and
 * certificates and, under a file lock, installs a template data directory if the build tree has
 * none. Start copies that directory to a temporary one, picks a port and calls launch, which
 * spawns the server and repeats the setup SQL until it succeeds. Stop ends the process and leaves
 * the data, so Restart can launch again on the same directory and port; the destructor stops the
 * server and then deletes the directory.
 */
#include "support/mariadb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "support/loopback_port.h"
#include "support/test_certs.h"

extern char** environ;

namespace rigkit::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Names are the outer loop, so an earlier name found in any directory beats a later one. The fixed
// list covers the sbin directories that an ordinary user's PATH often lacks. Gives "" when nothing
// is found.
std::string findProgram(const std::vector<std::string>& names) {
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) dirs.insert(dirs.begin(), d);
  }
  for (const auto& n : names) {
    for (const auto& d : dirs) {
      fs::path p = fs::path(d) / n;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "";
}

// Needs a path in argv[0], since posix_spawn does not search PATH. Returns the child's pid, which
// the caller must reap, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, const std::string& stdin_file = "") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Comes after the open of descriptor 1, so that errors land in the same log as the output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// A file that cannot be opened gives "", so error messages can include a log that was not written
// yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status run(const std::vector<std::string>& argv, const std::string& log, const std::string& stdin_file = "") {
  pid_t pid = spawn(argv, log, stdin_file);
  if (pid < 0) return Fail(Errorf("cannot start {}", argv[0]));
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would stay unreaped and status
  // would still be 0, which reads as success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Errorf("{} failed (status {}); its output:\n{}", argv[0], status, readFile(log)));
  }
  return {};
}

int freePort() { return rigkit::testing::FreeLoopbackPort(); }

bool rootUser() { return ::geteuid() == 0; }

// What every server of the process shares: the programs, an installed data
// directory to copy and the certificates.
struct Template {
  std::string dir, mariadbd, install_db, client, error;
  std::string ca, other_ca, cert, key;
};

// Installing a data directory takes seconds, so it is done once per build
// tree, under a file lock, and every server starts from a copy.
Status install(Template& t) {
  std::error_code ec;
  // Clears what an interrupted install left behind. The lock file lies beside this directory, not
  // in it, so it survives.
  fs::remove_all(t.dir, ec);
  fs::create_directories(t.dir, ec);
  if (ec) return Fail(Errorf("cannot make {}: {}", t.dir, ec.message()));
  const std::string log = t.dir + "/setup.log";
  // --no-defaults has to be the first option; it keeps the machine's own option files out.
  std::vector<std::string> install = {t.install_db, "--no-defaults", "--datadir=" + t.dir + "/data",
                                      "--auth-root-authentication-method=normal", "--skip-test-db",
                                      "--skip-name-resolve", "--innodb-log-file-size=8M"};
  // The server refuses to run as root unless told to by name.
  if (rootUser()) install.push_back("--user=root");
  if (auto st = run(install, log); !st) return st;
  // Only written here; launch feeds it to the client at every start, which is why its statements
  // must bear repeating (IF NOT EXISTS). DELIMITER keeps the semicolons inside the procedure body
  // from ending the statement early.
  std::ofstream(t.dir + "/setup.sql")
      << "CREATE USER IF NOT EXISTS '" << MariadbServer::kUser << "'@'%' IDENTIFIED BY '" << MariadbServer::kPassword
      << "';\n"
      << "GRANT ALL ON *.* TO '" << MariadbServer::kUser << "'@'%';\n"
      << "CREATE DATABASE IF NOT EXISTS rigkit_test;\n"
      << "DELIMITER //\n"
      << "CREATE PROCEDURE IF NOT EXISTS rigkit_test.two_sets() BEGIN SELECT 1 AS a; SELECT 2 AS a; END //\n"
      << "DELIMITER ;\n";
  // Written last: its presence tells other processes that the template is complete.
  std::ofstream(t.dir + "/ready") << "ok\n";
  return {};
}

const Template& tmpl() {
  static Template t;
  static std::once_flag once;
  // call_once covers the threads of this process, the flock below the other processes. An error
  // stays in t.error, so later calls report it without trying again.
  std::call_once(once, [] {
    t.mariadbd = findProgram({"mariadbd", "mysqld"});
    t.install_db = findProgram({"mariadb-install-db", "mysql_install_db"});
    t.client = findProgram({"mariadb", "mysql"});
    if (t.mariadbd.empty() || t.install_db.empty() || t.client.empty()) {
      t.error = "the MariaDB server is not installed (mariadbd, mariadb-install-db and mariadb are needed: "
                "apt-get install mariadb-server)";
      return;
    }
    auto certs = testing::EnsureTestCerts();
    if (!certs) {
      t.error = certs.error().What();
      return;
    }
    t.dir = std::string(RIGKIT_BINARY_DIR) + "/test-mariadb-template";
    t.ca = certs->ca;
    t.other_ca = certs->other_ca;
    t.cert = certs->cert;
    t.key = certs->key;
    const std::string lock_path = t.dir + ".lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      t.error = "cannot lock " + lock_path;
      return;
    }
    // Checked only once the lock is held, as another process may have finished the install during
    // the wait.
    if (!fs::exists(t.dir + "/ready")) {
      if (auto st = install(t); !st) t.error = st.error().What();
    }
    ::close(lock);
  });
  return t;
}

}  // namespace

Result<std::unique_ptr<MariadbServer>> MariadbServer::Start(Options options) {
  const Template& t = tmpl();
  if (!t.error.empty()) return Fail(Error(t.error));
  std::unique_ptr<MariadbServer> s(new MariadbServer());
  s->options_ = options;
  // An array, because mkdtemp writes the final name into it. The short path also keeps the
  // socket's (38 characters) well within the system's limit for socket names.
  char pattern[] = "/tmp/rigkit-mariadb-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return Fail(Error("cannot make a temporary directory"));
  s->dir_ = pattern;
  std::error_code ec;
  fs::copy(t.dir + "/data", s->dir_ + "/data", fs::copy_options::recursive, ec);
  if (ec) return Fail(Errorf("cannot copy the data directory: {}", ec.message()));
  Status st;
  // The port is free only when asked for; another process can take it before the server binds it,
  // so a failed launch is tried again with a new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    s->port_ = freePort();
    st = s->launch();
    if (st) break;
  }
  if (!st) return Fail(st.error());
  return s;
}

Status MariadbServer::launch() {
  const Template& t = tmpl();
  std::vector<std::string> argv = {t.mariadbd,
                                   "--no-defaults",
                                   "--datadir=" + dir_ + "/data",
                                   "--socket=" + dir_ + "/mysqld.sock",
                                   "--pid-file=" + dir_ + "/mysqld.pid",
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1",
                                   "--skip-name-resolve",
                                   "--innodb-log-file-size=8M",
                                   "--innodb-buffer-pool-size=32M",
                                   "--general-log=1",
                                   "--general-log-file=" + dir_ + "/general.log",
                                   "--log-error=" + dir_ + "/error.log"};
  if (rootUser()) argv.push_back("--user=root");
  if (options_.tls) {
    argv.push_back("--ssl-ca=" + t.ca);
    argv.push_back("--ssl-cert=" + t.cert);
    argv.push_back("--ssl-key=" + t.key);
  } else {
    argv.push_back("--skip-ssl");
  }
  pid_ = spawn(argv, dir_ + "/stdout.log");
  if (pid_ < 0) return Fail(Errorf("cannot start {}", t.mariadbd));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const std::vector<std::string> setup = {t.client, "--no-defaults", "--socket=" + dir_ + "/mysqld.sock", "-uroot"};
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Notices a server that died early, such as one whose port was taken, without waiting out the
    // deadline. The child is reaped here, so pid_ is reset to keep Stop from signalling a pid that
    // may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail(Errorf("mariadbd exited at start; its log:\n{}", readFile(dir_ + "/error.log")));
    }
    // Doubles as the readiness test: it fails until the server accepts connections on its socket.
    // These statements reach the general log too, ahead of the test's own.
    if (run(setup, dir_ + "/setup.log", t.dir + "/setup.sql")) return {};
    std::this_thread::sleep_for(100ms);
  }
  [[maybe_unused]] auto stopped = Stop();
  return Fail(Errorf("mariadbd did not become ready within 60s; its log:\n{}", readFile(dir_ + "/error.log")));
}

const std::string& MariadbServer::CAFile() const { return tmpl().ca; }
const std::string& MariadbServer::OtherCAFile() const { return tmpl().other_ca; }

std::string MariadbServer::GeneralLog() const { return readFile(dir_ + "/general.log"); }

Status MariadbServer::Stop() {
  // Makes a second Stop, or one after a failed launch, do nothing.
  if (pid_ < 0) return {};
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int status = 0;
  // Polls every 20ms for up to 30s so the server can shut down in order, then kills it and reaps
  // it with a blocking wait.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
  return {};
}

// Makes a single attempt on the old port, unlike Start; if it fails, no server is running.
Status MariadbServer::Restart() {
  if (auto st = Stop(); !st) return st;
  return launch();
}

MariadbServer::~MariadbServer() {
  // The server must be gone before its data directory is removed.
  [[maybe_unused]] auto st = Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace rigkit::testsupport
