/*
 * Copies one local file to a set of hosts in stages: look up, connect, probe the target path,
 * confirm, copy. A stage that meets trouble hands it to one helper, which ends the command or,
 * with --force, lets it go on with the hosts that are left. No directory or file is made on a host
 * before the confirmation. The copies then run as parallel units that report over one channel to a
 * reader, which prints each result and turns the tally into the summary and the returned status.
 */
#include "admin/cmd/put_file.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "admin/cmd/helpers.h"
#include "io/manager.h"
#include "rigkit/system/connection/connection.h"
#include "util/commander/text.h"
#include "util/dry_run.h"
#include "util/outline/outline.h"
#include "util/parallel.h"
#include "util/path.h"

namespace rigkit::admin::cmd {

namespace {

using util::outline::Item;
using util::outline::Outline;
using util::outline::Tree;

// Directories the copy makes: never writable by others, whatever the umask
// of the remote side (mkdir -m ignores it).
constexpr mode_t kDirMode = 0755;

// Drops the text when the output is not meant for a human, so a caller that ends the command must
// still return its own error.
void print(config::Env& env, const std::string& text) {
  if (IsHuman(env)) (void)env.Io->Writef("{}\n", text);
}

// Without --force the trouble ends the command with `hint`. With it the
// command goes on. Trouble that is the interrupt's ends it as the
// interrupt either way: hosts it cut short are not hosts to leave out of a
// copy that then counts as done, nor ones to advise passing over.
Status trouble(const Context& ctx, config::Env& env, const std::string& what, bool force, const char* hint) {
  print(env, what);
  if (Status st = AbortIfEnded(ctx); !st) return st;
  if (force) return Ok();
  return Fail(Error(hint));
}

// Map can be anything that yields pairs of a name and an Error, so the lookup failures and the
// vectors of pairs built in runPutFile share this.
template <class Map>
std::string failuresOutline(const std::string& heading, const Map& failures) {
  std::vector<std::string> lines;
  for (const auto& [name, err] : failures) lines.push_back(fmt::format("{}: {}", name, err.What()));
  return Outline(heading, Item(lines)).Render();
}

Status runPutFile(config::Env& env, const PutFileOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  const std::string& source = o.SourcePath.Path();

  auto [hosts, lookupFailures] = EnvFetchHostsFromOptions(env, o.All, o.Hosts);
  if (!lookupFailures.empty()) {
    if (Status st = trouble(ctx, env, failuresOutline("Failed to lookup the following hosts:", lookupFailures), o.Force,
                            "If you would like to ignore failed to lookup hosts and continue: rerun put-file command "
                            "with --force flag");
        !st) {
      return st;
    }
  }
  // When the target on this machine is the source itself, the local host would write the file onto
  // itself. It is removed before the empty check, so choosing only that host ends with the error
  // below.
  if (SameLocalFile(source, o.TargetPath)) hosts = RemoveLocalHosts(hosts);
  if (hosts.empty()) return Fail(Error("No hosts selected to copy the file"));

  HostSplit split = ConnectHosts(ctx, env, Privilege::None, hosts);
  if (!split.Unavailable.empty()) {
    if (Status st = trouble(ctx, env,
                            "The following hosts are unavailable:\n" + HostListString(split.Unavailable), o.Force,
                            "If you would like to ignore unavailable hosts and continue: rerun put-file command with "
                            "--force flag");
        !st) {
      return st;
    }
  }

  HostConnections connections;
  std::vector<std::pair<std::string, Error>> connFailures;
  // A host whose connection cannot be had is noted and the loop goes on, so that one message names
  // them all.
  for (const auto& h : split.Available) {
    auto c = env.ConnectionManager->Connection(h);
    if (c) {
      connections.emplace_back(h, *c);
    } else {
      connFailures.emplace_back(h->Hostname(), c.error());
    }
  }
  if (!connFailures.empty()) {
    if (Status st = trouble(ctx, env,
                            failuresOutline("The following connections are unavailable:", connFailures), o.Force,
                            "If you would like to ignore unavailable connections and continue: rerun put-file "
                            "command with --force flag");
        !st) {
      return st;
    }
  }

  // Holds the hosts whose probe worked, whichever answer it gave. A host that already has the file
  // is listed in `existing` as well, so --force overwrites it, while a host whose probe failed is
  // left out even with --force.
  HostConnections targets;
  std::vector<std::pair<std::string, Error>> checkFailures;
  std::vector<std::string> existing;
  for (const auto& [h, c] : connections) {
    auto exists = c->Fs()->Exists(ctx, o.TargetPath);
    if (!exists) {
      checkFailures.emplace_back(h->Hostname(), exists.error());
      continue;
    }
    if (*exists) existing.push_back(h->Hostname());
    targets.emplace_back(h, c);
  }
  if (!checkFailures.empty()) {
    if (Status st = trouble(ctx, env,
                            failuresOutline("While checking the file existence on the available hosts the following "
                                            "errors have occurred:",
                                            checkFailures),
                            o.Force,
                            "If you would like to ignore these errors and continue: rerun put-file command with "
                            "--force flag");
        !st) {
      return st;
    }
  }
  if (!existing.empty()) {
    if (Status st = trouble(ctx, env,
                            Outline("The file exists on the following hosts:", Item(existing)).Render(), o.Force,
                            "If you would like to rewrite the file on these hosts: rerun put-file command with "
                            "--force flag");
        !st) {
      return st;
    }
  }

  // The last point at which the command can stop without having changed a host. The message names
  // the hosts that remain after the stages above, not the ones asked for.
  if (Status st = env.Io->CommitChanges(confirmUploadMessage(targets, source)); !st) return st;

  util::Channel<PutFileReport> reports;
  std::vector<util::ParallelWorkUnit> units;
  const std::string dir = util::DirName(o.TargetPath);
  for (const auto& [h, c] : targets) {
    // Each unit holds its own copies of the host, connection and strings, so it does not depend on
    // the loop variables. It reports failure as well as success.
    units.push_back([reports, h, c, dir, source, target = o.TargetPath](const Context& uctx) {
      auto fs = c->Fs();
      Status st = fs->MkdirAll(uctx, dir, kDirMode);
      // Skipped when making the directory failed, so the report carries that first error.
      if (st) st = fs->SendFile(uctx, source, target);
      reports.Send({.host = h, .err = st ? std::nullopt : std::optional<Error>(st.error())});
    });
  }
  auto done = util::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units));
  // The tally is measured against the number of targets, so a unit that sent no report still
  // counts as failed.
  auto [summary, outcome] = printReports(env, reports, done.Token(), targets.size());
  if (outcome) {
    (void)env.Io->Succeed(summary);
  } else {
    (void)env.Io->Fail(summary);
  }
  // One failed host fails the command, though the files already copied to other hosts stay there.
  return outcome;
}

}  // namespace

// Exactly one of --host and --all must be given: neither is the first error, both the second. The
// empty path is tested before the absolute one so that a missing path gets its own message.
Status CheckPutFileFlags(const PutFileOptions& o) {
  if (!o.All && o.Hosts.empty()) return Fail(Error("use --host or --all arguments to provide at least one target node"));
  if (o.All && !o.Hosts.empty()) return Fail(Error("the --host and --all arguments cannot be used together"));
  if (o.TargetPath.empty()) return Fail(Error("the --target-path cannot be empty"));
  if (!util::IsAbsPath(o.TargetPath)) return Fail(Error("the --target-path should be absolute"));
  // Without a source every copy could only fail, after the hosts were
  // contacted for nothing.
  if (o.SourcePath.Path().empty()) return Fail(Error("the --source-path cannot be empty"));
  return Ok();
}

bool SameLocalFile(const std::string& source, const std::string& target) {
  if (source == target) return true;
  struct stat a {}, b {};
  // stat follows symbolic links, so a link and the file it leads to compare as one. If either path
  // cannot be examined, for instance because the target does not exist yet, they count as
  // different.
  if (::stat(source.c_str(), &a) != 0 || ::stat(target.c_str(), &b) != 0) return false;
  // Inode numbers are unique only within one device, so both fields must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string confirmUploadMessage(const HostConnections& hosts, const std::string& sourcePath) {
  std::vector<std::string> names;
  for (const auto& [h, c] : hosts) names.push_back(h->Hostname());
  Tree t = Outline(fmt::format("Rigkit is going to upload {} to the following hosts:", util::commander::QuoteText(sourcePath)));
  // With no hosts the list is left out and the question follows the heading.
  if (!names.empty()) t = t.Add(Item(names));
  return t.Add(std::string(util::kDryRunQuestion)).Render();
}

std::pair<std::string, Status> printReports(config::Env& env, const util::Channel<PutFileReport>& reports,
                                            std::stop_token done, size_t hosts) {
  (void)env.Io->Spin(fmt::format("Copying to {} hosts", hosts));
  size_t succeeded = 0;
  while (auto r = reports.Receive(done)) {
    if (r->err) {
      (void)env.Io->Fail(
          fmt::format("Failed on host {} with error {}", util::commander::QuoteText(r->host->Hostname()), util::commander::QuoteText(r->err->What())));
    } else {
      (void)env.Io->Succeed(fmt::format("Successfully copied to {}", util::commander::QuoteText(r->host->Hostname())));
      ++succeeded;
    }
    (void)env.Io->Spin(fmt::format("Copying to {} hosts", hosts - succeeded));
  }
  // Failures are worked out from the total, not counted. With 3 hosts and 1 success the summary
  // gives 1 succeeded and 2 failed, and the error says 2 out of 3.
  if (succeeded < hosts) {
    const size_t failed = hosts - succeeded;
    std::string summary = Outline("Failed to copy a file on all hosts:",
                                  Item(std::vector<std::string>{fmt::format("{} hosts succeeded", succeeded),
                                                                fmt::format("{} hosts failed", failed)}))
                              .Render();
    return {summary, Fail(Errorf("Failed to copy the file to {} out of {} host(s)", failed, hosts))};
  }
  return {fmt::format("Done! Successfully copied the file to {} host(s)", hosts), Ok()};
}

std::unique_ptr<rigkit::cmd::Command> PutFile(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("put-file", "Upload a file to the specified hosts");
  // Both callbacks share these options, because the flags are bound to the fields by reference and
  // parsing writes to them after this function has returned.
  auto o = std::make_shared<PutFileOptions>();
  o->SourcePath.SetFs(*env->Fs);
  // With the delimiter, `--host a,b` gives two entries.
  cmd->App().add_option("--host", o->Hosts, "Specify host(s) to upload the file to")->delimiter(',');
  AddValueFlag(*cmd, "-s,--source-path", o->SourcePath, "Specify the file to send");
  cmd->App().add_option("-t,--target-path", o->TargetPath,
                        "Specify the path where the source file will be saved on every selected host. This path must "
                        "be absolute (starts with a /)");
  cmd->App().add_flag("--all", o->All, "Copy the file to all hosts in the cluster");
  cmd->App().add_flag("--force", o->Force,
                      "If specified, this flag will cause put-file to ignore unavailable hosts and overwrite any file "
                      "that already exists at the target-path. Use this flag with caution, as any overwritten file "
                      "will not be recoverable");
  cmd->PreRun = [o]() { return CheckPutFileFlags(*o); };
  cmd->Run = [env, o]() { return runPutFile(*env, *o); };
  return cmd;
}

}  // namespace rigkit::admin::cmd
