/*
 * Starts object-store emulators as child processes and tears them down again. A Start method finds
 * the program, makes a temporary directory, picks a port, spawns the process and then polls the
 * port until it accepts a connection. ChildProcess owns the pid and the log path, and the log's
 * text goes into the error when a start fails. Azurite also needs the certificates from
 * LoopbackCertificates, which are made once and shared. Destructors stop the process before they
 * delete its data.
 */
#include "support/cloud_stores.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/cloud_env.h"

extern char** environ;

namespace rigkit::testing {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::string> tempDir(const char* what) {
  // mkdtemp replaces the X characters inside this string, so the string holds the real path
  // afterwards.
  std::string t = (fs::temp_directory_path() / (std::string("rigkit-") + what + "-XXXXXX")).string();
  if (::mkdtemp(t.data()) == nullptr) return Fail(Errorf("cannot make a directory for {}", what));
  return t;
}

Result<std::string> emulatorProgram(const char* name) {
  std::string p = EmulatorDir() + "/node_modules/.bin/" + name;
  if (::access(p.c_str(), X_OK) != 0) {
    return Fail(Errorf("{} is not installed at {} (run scripts/install-deps.sh)", name, p));
  }
  return p;
}

Result<std::string> nodeProgram() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    // The first executable match in PATH order wins, and empty entries are passed over.
    for (std::string d; std::getline(ss, d, ':');) {
      std::string p = d + "/node";
      if (!d.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return Fail(Error("node is not installed (run scripts/install-deps.sh)"));
}

}  // namespace

// Only a start that went wrong takes this long: on a loaded machine a Node
// program has been seen to take more than 30 s before it listens, and the
// suite's tests then all fail in their set-up.
constexpr int kEmulatorStartLimit = 180;

// The path starts from the original cache directory because HOME may already point at a temporary
// one.
std::string EmulatorDir() { return OriginalCacheDir() + "/rigkit/emulators/s3rver-3.7.1-azurite-3.35.0"; }

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::vector<std::string>& argv, const std::string& log) {
  // These pointers borrow the characters of argv, which outlives the spawn call. The cast is there
  // because posix_spawn takes non-const pointers, and the null at the end marks the end of the
  // list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Append mode lets several processes write to one log in turn, as the openssl steps below do.
  // Standard error is then duplicated from standard output, so both streams land in the log in the
  // order they were written.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path. It returns the error number
  // instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Errorf("cannot start {}: {}", argv[0], std::strerror(rc)));
  auto p = std::unique_ptr<ChildProcess>(new ChildProcess());
  p->pid_ = pid;
  p->log_ = log;
  return p;
}

int ChildProcess::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may be given to another process. Clearing it makes the destructor return
  // early instead of signalling a stranger.
  pid_ = -1;
  return status;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 50 rounds of 100 ms give the process about 5 s to end after SIGTERM before it is killed.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

Status ChildProcess::WaitForPort(int port, int seconds) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // Checking the child before each connection attempt reports a program that died at once, with
    // its output, instead of waiting out the whole limit.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      return Fail(Errorf("the process ended (status {}) before listening on {}; its output:\n{}", status, port, slurp(log_)));
    }
    // Each attempt takes a new socket, since the state of one whose connect failed is unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail(Errorf("nothing listened on {} within {} s; output:\n{}", port, seconds, slurp(log_)));
}

Result<std::unique_ptr<S3rver>> S3rver::Start(const std::vector<std::string>& buckets) {
  auto prog = emulatorProgram("s3rver");
  if (!prog) return Fail(prog.error());
  auto dir = tempDir("s3rver");
  if (!dir) return Fail(dir.error());
  auto s = std::unique_ptr<S3rver>(new S3rver());
  s->dir_ = *dir;
  s->port_ = FreeLoopbackPort();
  // s3rver makes its continuation tokens with DES, which Node's OpenSSL 3
  // offers only through its legacy provider.
  auto node = nodeProgram();
  if (!node) return Fail(node.error());
  // Node is started explicitly because its provider option has to stand before the script.
  // canonical follows a link in .bin to the script itself.
  std::vector<std::string> argv = {*node, "--openssl-legacy-provider", fs::canonical(*prog).string(), "--directory", *dir + "/data", "--address", "127.0.0.1",
                                   "--port", std::to_string(s->port_), "--silent"};
  for (const auto& b : buckets) {
    argv.push_back("--configure-bucket");
    argv.push_back(b);
  }
  auto proc = ChildProcess::Spawn(argv, *dir + "/s3rver.log");
  if (!proc) return Fail(proc.error());
  // The object owns the process before the wait begins, so a timeout that returns early still
  // stops the process and removes the directory through the destructor.
  s->proc_ = std::move(*proc);
  if (auto st = s->proc_->WaitForPort(s->port_, kEmulatorStartLimit); !st) return Fail(Wrap(st.error(), "s3rver"));
  return s;
}

S3rver::~S3rver() {
  // The process has to be gone before its directory is removed, or it could write new files during
  // the removal.
  proc_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string S3rver::Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

Result<TestCertificates> LoopbackCertificates() {
  static std::mutex mu;
  // The whole Result is kept, so a failure is remembered as well and later callers get the same
  // error without another try. The lock is held while the files are made, so concurrent callers
  // share one authority.
  static std::optional<Result<TestCertificates>> made;
  std::lock_guard lock(mu);
  if (made) return *made;
  auto make = []() -> Result<TestCertificates> {
    const char* openssl = "/usr/bin/openssl";
    if (::access(openssl, X_OK) != 0) return Fail(Error("the openssl program is needed for test certificates"));
    auto dir = tempDir("test-ca");
    if (!dir) return Fail(dir.error());
    TestCertificates c{*dir + "/ca.pem", *dir + "/cert.pem", *dir + "/key.pem"};
    // TLS clients compare an IP address in a URL with the subjectAltName entries, so the address
    // has to be listed there.
    std::ofstream(*dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    // The order matters: the first command makes the authority's key and certificate, the second
    // the server's key and signing request, and the third signs that request with the authority's
    // key.
    const std::vector<std::vector<std::string>> steps = {
        {openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", *dir + "/ca.key", "-out", c.CAFile,
         "-days", "30", "-subj", "/CN=rigkit store test authority"},
        {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", c.KeyFile, "-out", *dir + "/cert.csr", "-subj",
         "/CN=127.0.0.1"},
        {openssl, "x509", "-req", "-in", *dir + "/cert.csr", "-CA", c.CAFile, "-CAkey", *dir + "/ca.key",
         "-CAcreateserial", "-out", c.CertFile, "-days", "30", "-extfile", *dir + "/ext.cnf"},
    };
    for (const auto& s : steps) {
      auto p = ChildProcess::Spawn(s, *dir + "/openssl.log");
      if (!p) return Fail(p.error());
      int status = (*p)->Wait();
      // The exit code has a meaning only when the process exited by itself, so a step ended by a
      // signal is caught by the first test.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Fail(Errorf("openssl failed:\n{}", slurp(*dir + "/openssl.log")));
      }
    }
    return c;
  };
  made = make();
  return *made;
}

Result<std::unique_ptr<Azurite>> Azurite::Start() {
  auto prog = emulatorProgram("azurite-blob");
  if (!prog) return Fail(prog.error());
  auto certs = LoopbackCertificates();
  if (!certs) return Fail(certs.error());
  auto dir = tempDir("azurite");
  if (!dir) return Fail(dir.error());
  auto a = std::unique_ptr<Azurite>(new Azurite());
  a->dir_ = *dir;
  // The authority's file lies in the shared certificate directory, not in dir_, so dropping one
  // instance leaves it usable for the next.
  a->ca_ = certs->CAFile;
  a->port_ = FreeLoopbackPort();
  std::vector<std::string> argv = {*prog, "--blobHost", "127.0.0.1", "--blobPort", std::to_string(a->port_),
                                   "--location", *dir + "/data", "--cert", certs->CertFile, "--key", certs->KeyFile,
                                   "--disableTelemetry", "--silent"};
  auto proc = ChildProcess::Spawn(argv, *dir + "/azurite.log");
  if (!proc) return Fail(proc.error());
  a->proc_ = std::move(*proc);
  if (auto st = a->proc_->WaitForPort(a->port_, kEmulatorStartLimit); !st) return Fail(Wrap(st.error(), "azurite"));
  return a;
}

Azurite::~Azurite() {
  proc_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Azurite::Endpoint() const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + kAccount; }

}  // namespace rigkit::testing
