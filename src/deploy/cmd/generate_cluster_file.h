// generate-cluster-file: writes the running cluster as a YAML cluster file
// on the management host.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "rigkit/cmd/command.h"
#include "rigkit/config/env.h"
#include "util/pflag.h"

namespace rigkit::deploy::cmd {

struct GenerateClusterFileArgs {
  util::PflagAbsPath OutputPath;  // empty when the flag is not given
};

std::unique_ptr<rigkit::cmd::Command> GenerateClusterFile(std::shared_ptr<config::Env> env);

// "cluster-config-YYYY-MM-DDTHHMMSS.yaml" of the time, in local time.
std::string clusterFileName(std::chrono::system_clock::time_point now);

std::string generateClusterFileCommitMessage(const std::string& target);

}  // namespace rigkit::deploy::cmd
