// put-file: one local file copied to a chosen set of registered hosts in
// parallel, after checking the hosts answer and the file is not there yet.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "rigkit/system/host.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/pflag.h"

namespace rigkit::system::connection {
class Connection;
}

namespace rigkit::admin::cmd {

struct PutFileOptions {
  std::vector<std::string> Hosts;
  bool All = false;
  util::PflagFilePath SourcePath;
  std::string TargetPath;
  bool Force = false;
};

// The outcome of one host's copy; no error on success.
struct PutFileReport {
  system::HostPtr host;
  std::optional<Error> err;
};

std::unique_ptr<rigkit::cmd::Command> PutFile(std::shared_ptr<config::Env> env);

[[nodiscard]] Status CheckPutFileFlags(const PutFileOptions& o);

// Whether `target` names the file `source` names: the same text, or the
// same device and inode (a symbolic link, another spelling).
bool SameLocalFile(const std::string& source, const std::string& target);

using HostConnections = std::vector<std::pair<system::HostPtr, std::shared_ptr<system::connection::Connection>>>;

std::string confirmUploadMessage(const HostConnections& hosts, const std::string& sourcePath);

// Reads one report per finished copy until `done` fires; the summary line
// and, when any host failed, the error.
std::pair<std::string, Status> printReports(config::Env& env, const util::Channel<PutFileReport>& reports,
                                            std::stop_token done, size_t hosts);

}  // namespace rigkit::admin::cmd
