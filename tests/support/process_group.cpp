/*
 * Forks a program into its own process group, with unnamed files as its standard input, output and
 * error. The caller's callback runs after the fork, and only then is the child waited for and its
 * output read back into the result. A failure to make the files or to fork comes back as text in
 * the result's err.
 */
#include "support/process_group.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace rigkit::testing {

namespace {

// The pointers borrow the strings' buffers, so `v` must outlive the result unchanged. execve needs
// the closing null.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The whole of an unnamed file's contents.
std::string readAll(FILE* f) {
  std::string out;
  std::rewind(f);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

}  // namespace

ProcessResult RunProcessGroup(const std::string& path, const std::vector<std::string>& args,
                              const ProcessOptions& options, const std::function<void(pid_t)>& whileRunning) {
  ProcessResult r;
  std::vector<std::string> envStrings = ChildEnvironment(options.env);
  std::vector<char*> envp = cStrings(envStrings);
  std::vector<std::string> argvStrings{path};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = cStrings(argvStrings);
  // Output goes to unnamed files, so that nothing has to be read while the
  // test waits and signals.
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  if (in == nullptr || out == nullptr || err == nullptr) {
    r.err = "could not make the output files";
    for (FILE* f : {in, out, err}) {
      if (f != nullptr) std::fclose(f);
    }
    return r;
  }
  std::fwrite(options.input.data(), 1, options.input.size(), in);
  std::fflush(in);
  // The child inherits this file offset; left at the end, its first read would find no input.
  std::rewind(in);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(::fileno(in), 0);
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(err), 2);
    if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) ::_exit(126);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) {
    r.err = "fork failed";
  } else {
    // Also here, so that the group exists before the test signals it.
    ::setpgid(pid, pid);
    // The child is not yet reaped here, so its pid cannot pass to another process while the
    // callback signals the group.
    whileRunning(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGINT (2) gives 130.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readAll(out);
    r.err = readAll(err);
  }
  for (FILE* f : {in, out, err}) std::fclose(f);
  return r;
}

}  // namespace rigkit::testing
