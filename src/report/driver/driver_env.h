// What the report program's loops receive from a command: the local
// machine's I/O, command runner and file system, the dravinctl paths given on
// the command line, and the suite's own facts. It holds no connection
// manager, so it serves only the machine the program runs on.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "rigkit/config/env_options.h"
#include "util/commander/commander.h"
#include "util/error.h"

namespace rigkit::io {
class API;
}
namespace rigkit::config {
class StateStore;
}
namespace rigkit::util {
class FileSystem;
}

namespace rigkit::report::driver {

struct Env {
  io::API* Io = nullptr;
  util::commander::Commander Exec;
  util::FileSystem* Fs = nullptr;
  std::string DravinctlPath;        // empty: dravinctl from the search path
  std::string DravinctlConfigPath;  // empty: no configuration file passed
  std::string Version;
  std::string CommitHash;
  config::Paths Paths;
  const config::StateStore* State = nullptr;  // the registered hosts, read only
};

// A progress line or record that could not be written. The loops cannot go
// on without telling the operator what they did, so this is the one error
// that leaves them as an exception: the in-process collection of `collect`
// turns it into that host's failure, and every other caller ends the command
// (and so the program) with its message.
class OutputError : public std::runtime_error {
 public:
  explicit OutputError(const Error& err) : std::runtime_error(err.What()) {}
};

// Throws OutputError when `s` failed.
void MustOutput(const Status& s);

// Runs a command's work; an OutputError becomes the command's failure with
// its message, so the program still releases its environment on the way out.
[[nodiscard]] Status EndOnOutputError(const std::function<Status()>& fn);

}  // namespace rigkit::report::driver
