#include "e2e/rigkit_config/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace rigkit::e2e::hostreg {

namespace {

std::string programPath() { return std::string(RIGKIT_BINARY_DIR) + "/src/dravin-rigkit-config"; }

}  // namespace

Sandbox::Sandbox() {
  char tmpl[] = "/tmp/rigkit_hostregXXXXXX";
  root_ = mkdtemp(tmpl);
  ::chmod(root_.c_str(), 0755);
  for (const char* d : {"/run", "/tmp", "/config", "/data", "/cache"}) ::mkdir((root_ + d).c_str(), 0700);
  env["HOME"] = root_;
  env["XDG_CONFIG_HOME"] = root_ + "/config";
  env["XDG_DATA_HOME"] = root_ + "/data";
  env["XDG_CACHE_HOME"] = root_ + "/cache";
  env["XDG_RUNTIME_DIR"] = root_ + "/run";
  env["TMPDIR"] = root_ + "/tmp";
  // The suite refuses to run as root unless its configuration says so.
  if (::geteuid() == 0) Write("config/dravin-rigkit/rigkit.hcl", "version = 1\n\nuser = \"root\"\n");
}

Sandbox::~Sandbox() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string Sandbox::Write(const std::string& rel, const std::string& text) const {
  std::string p = root_ + "/" + rel;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p) << text;
  return p;
}

std::string Sandbox::Read(const std::string& path) const {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Run Sandbox::Program(const std::vector<std::string>& args, const std::string& input) const {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto i = kv.find('=');
    if (i != std::string::npos) vars[kv.substr(0, i)] = kv.substr(i + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string path = programPath();
  std::vector<std::string> argvStrings{path};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  Run r;
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    r.err = "pipe failed";
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The answers are short; the pipe holds them without blocking.
  if (!input.empty()) (void)!::write(inPipe[1], input.data(), input.size());
  ::close(inPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::vector<Run> Sandbox::Together(const std::vector<std::vector<std::string>>& argsList) const {
  std::vector<Run> runs(argsList.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < argsList.size(); ++i) {
    threads.emplace_back([this, &runs, &argsList, i] { runs[i] = Program(argsList[i]); });
  }
  for (auto& t : threads) t.join();
  return runs;
}

}  // namespace rigkit::e2e::hostreg
