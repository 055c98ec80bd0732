#include "deploy/cmd/generate_cluster_file.h"

#include <fcntl.h>

#include <ctime>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "deploy/cmd/cluster_config.h"
#include "deploy/cmd/existing_cluster.h"
#include "io/manager.h"
#include "util/atomic_file.h"
#include "util/dry_run.h"
#include "util/file_system.h"
#include "util/path.h"
#include "util/pflag_cli11.h"

namespace rigkit::deploy::cmd {

namespace {

const Error ErrOutputExists = Error::Sentinel("--output-path: the file must not already exist");

// Where the file goes, and whether it must be a new file: a path the
// operator named is created exclusively, because it did not exist when the
// command started and may have appeared while the confirmation waited.
struct Target {
  std::string path;
  bool exclusive = false;
};

Result<Target> chooseTarget(util::FileSystem& fs, const std::string& outputPath, const std::string& fileName) {
  if (outputPath.empty()) return Target{fileName, false};
  auto info = fs.Stat(outputPath);
  if (info) {
    if (info->IsDir()) return Target{util::JoinPath(outputPath, fileName), false};
    return Fail(ErrOutputExists);
  }
  if (!Is(info.error(), util::ErrNotExist)) return Fail(info.error());
  return Target{outputPath, true};
}

Status writeNewFile(util::FileSystem& fs, const std::string& path, const std::string& data) {
  // O_EXCL also refuses a symbolic link at the path rather than following it.
  auto file = fs.OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!file) {
    if (Is(file.error(), util::ErrExist)) return Fail(ErrOutputExists);
    return Fail(file.error());
  }
  Status st = (*file)->Write(data);
  if (st) st = (*file)->Close();
  if (!st) (void)fs.Remove(path);
  return st;
}

}  // namespace

std::string clusterFileName(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H%M%S", &local);
  return fmt::format("cluster-config-{}.yaml", stamp);
}

std::string generateClusterFileCommitMessage(const std::string& target) {
  return util::DryRunMessage("dravin-deploy will perform the following actions:",
                             util::outline::Outline(fmt::format("Write the cluster file to {}", target)));
}

std::unique_ptr<rigkit::cmd::Command> GenerateClusterFile(std::shared_ptr<config::Env> env) {
  auto cmd = std::make_unique<rigkit::cmd::Command>("generate-cluster-file",
                                                    "Generate a YAML file containing the current cluster configuration");
  auto args = std::make_shared<GenerateClusterFileArgs>();
  util::AddPflag(cmd->App(), "--output-path", args->OutputPath, "path to write the cluster configuration YAML file");

  cmd->PreRun = [env, args]() -> Status {
    const std::string& path = args->OutputPath.Path();
    if (path.empty()) return Ok();
    auto info = env->Fs->Stat(path);
    if (!info) {
      if (Is(info.error(), util::ErrNotExist)) return Ok();
      return Fail(info.error());
    }
    if (!info->IsDir()) return Fail(ErrOutputExists);
    return Ok();
  };

  cmd->Run = [env, args]() -> Status {
    auto& io = *env->Io;
    auto target = chooseTarget(*env->Fs, args->OutputPath.Path(), clusterFileName(std::chrono::system_clock::now()));
    if (!target) return Fail(target.error());
    if (auto st = io.CommitChanges(generateClusterFileCommitMessage(target->path)); !st) return st;

    (void)io.Spin("Generating Cluster Configuration File");
    auto config = GetClusterConfig(env->BackgroundCtx, *env, /*quiet=*/false);
    if (!config) return Fail(Wrap(config.error(), "unable to generate the cluster config"));
    auto yaml = MarshalClusterConfig(*config);
    if (!yaml) return Fail(yaml.error());

    // The generated name is predictable to the second, and the directory may
    // be shared: the file is made anew beside it and renamed over the name,
    // so whatever was there (a link included) is replaced, never written
    // through, and the file always ends up with its own mode.
    Status written = target->exclusive ? writeNewFile(*env->Fs, target->path, *yaml)
                                       : util::AtomicWriteFile(*env->Fs, target->path, *yaml, 0644);
    if (!written) {
      if (Is(written.error(), ErrOutputExists)) return written;
      return Fail(Wrapf(written.error(), "could not write cluster config file {}", target->path));
    }
    (void)io.Succeed(fmt::format("Generated Cluster Configuration File(location: {})", target->path));
    return Ok();
  };
  return cmd;
}

}  // namespace rigkit::deploy::cmd
