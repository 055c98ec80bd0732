/*
 * Runs a program as a child process and collects its two output streams. RunProcess builds the
 * environment and argument arrays, puts the input into an in-memory file and opens two pipes, all
 * before it forks. The child puts these on descriptors 0 to 2 and executes the program, while the
 * parent reads both pipes to their end and only then waits for the exit status.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace rigkit::testing {

// Going through a map leaves one entry per name and sorts the result. The changes come after the
// proxy names are erased, so a proxy given there survives.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv = *e;
    auto i = kv.find('=');
    if (i != std::string::npos) vars[kv.substr(0, i)] = kv.substr(i + 1);
  }
  // A proxy set on the machine never receives a request of a program a
  // test runs (the report program's version check among them); a test that
  // wants a proxy names its own in `changes`.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy"}) {
    vars.erase(name);
  }
  for (const auto& [k, v] : changes) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

namespace {

// The pointers borrow the strings' own buffers and end with the null that execve expects. The
// vector passed in must outlive the result and stay unchanged.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The input lives in an anonymous file rather than a pipe: the child reads it
// at its own pace, the test never blocks on a full pipe, and a child that
// reads nothing cannot raise SIGPIPE in the test.
int inputFile(const std::string& input) {
  int fd = memfd_create("rigkit-test-stdin", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  // The child shares this file offset, so without the rewind it would start reading at the end of
  // the input.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  ProcessResult r;
  std::vector<std::string> envStrings = ChildEnvironment(options.env);
  std::vector<char*> envp = cStrings(envStrings);
  std::vector<std::string> argvStrings{path};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = cStrings(argvStrings);

  int in = inputFile(options.input);
  if (in < 0) {
    r.err = errnoText("stdin file");
    return r;
  }
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    r.err = errnoText("pipe");
    ::close(in);
    return r;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    r.err = errnoText("pipe");
    ::close(in);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return r;
  }
  // The arrays are ready by now, so the child makes only plain system calls between fork and
  // execve. The descriptors made by dup2 lose the close-on-exec flag and the originals keep it.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) _exit(126);
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; the caller then sees code 127, or 126 for a directory that
    // could not be entered.
    _exit(127);
  }
  ::close(in);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    r.err = errnoText("fork");
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return r;
  }

  // Both pipes are polled together, because a child blocked on one full pipe would never finish
  // the other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up arrives in revents without being asked for, so any event leads to a read, which
      // then reports the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream drops out while the other goes
        // on.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9) gives 137.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace rigkit::testing
