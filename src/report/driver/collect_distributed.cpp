#include "report/driver/collect_distributed.h"

#include <fcntl.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "io/manager.h"
#include "report/schema/registry.h"
#include "rigkit/config/connection_manager/connection_manager.h"
#include "rigkit/config/env.h"
#include "rigkit/system/connection/connection.h"
#include "rigkit/system/dravinctl_config.h"
#include "rigkit/system/local_fs.h"
#include "util/commander_util/lookpath.h"
#include "util/defer.h"
#include "util/file_system.h"
#include "util/invariant.h"
#include "util/path.h"
#include "util/text.h"

namespace rigkit::report::driver {

namespace {

using util::commander::Captured;
using util::commander::Commander;
using util::commander::RunCaptured;

// Runs one program and gives its trimmed standard output; a failure names
// what the program said on standard error.
Result<std::string> output(const Context& ctx, const Commander& runner, const std::string& program,
                           const std::vector<std::string>& args) {
  Captured c = RunCaptured(ctx, runner, program, args);
  if (!c.result.ok()) {
    std::string detail = util::TrimSpace(c.stderr_text);
    if (detail.empty()) return Fail(c.result.error());
    return Fail(Errorf("{}: {}", c.result.error().What(), detail));
  }
  return util::TrimSpace(c.stdout_text);
}

Status run(const Context& ctx, const Commander& runner, const std::string& program,
           const std::vector<std::string>& args) {
  auto out = output(ctx, runner, program, args);
  if (!out) return Fail(out.error());
  return Ok();
}

// The first word of `sha256sum` of a file on the host.
Result<std::string> remoteSHA256(const Context& ctx, const Commander& runner, const std::string& path) {
  auto out = output(ctx, runner, "sha256sum", {"--", path});
  if (!out) return Fail(out.error());
  return out->substr(0, out->find(' '));
}

Status mkdirAll(const Context& ctx, const Commander& runner, const std::string& dir) {
  if (Status s = run(ctx, runner, "mkdir", {"-p", "--", dir}); !s) {
    return Fail(Wrapf(s.error(), "could not create directory {}", dir));
  }
  return Ok();
}

Result<std::string> tempdir(const Context& ctx, const Commander& runner) {
  return output(ctx, runner, "mktemp", {"--directory"});
}

Result<std::string> tempfile(const Context& ctx, const Commander& runner) { return output(ctx, runner, "mktemp", {}); }

// The SSH user's own cache directory below the host's temporary directory,
// made private; empty when it cannot be trusted (another owner, a link, not
// a directory) or not made at all.
std::string privateCacheDir(const Context& ctx, io::API& io, const Commander& runner, const std::string& tmp,
                            const std::string& hostname) {
  auto uid = output(ctx, runner, "id", {"-u"});
  if (!uid) {
    io.Sillyf("could not learn the user id on host {}: {}", hostname, uid.error().What());
    return "";
  }
  std::string dir = util::JoinPath(tmp, "dravin-report-" + *uid);
  if (Status s = run(ctx, runner, "mkdir", {"-p", "-m", "0700", "--", dir}); !s) {
    io.Sillyf("could not create directory {} on host {}: {}", dir, hostname, s.error().What());
    return "";
  }
  // stat without -L describes a link itself, so a planted link fails here.
  auto st = output(ctx, runner, "stat", {"-c", "%F:%u", "--", dir});
  if (!st || *st != "directory:" + *uid) {
    io.Logf("not using {} on host {} to cache dravin-report: it is not a directory of user {} ({})", dir, hostname,
            *uid, st ? *st : st.error().What());
    return "";
  }
  if (Status s = run(ctx, runner, "chmod", {"0700", "--", dir}); !s) {
    io.Sillyf("could not make {} private on host {}: {}", dir, hostname, s.error().What());
    return "";
  }
  return dir;
}

// Uploads this program to `dest`: under a temporary name in the same
// directory first, renamed over `dest` only once its checksum matched.
Status sendFile(const Context& ctx, const system::connection::Connection& conn, const Commander& runner,
                const system::Host& host, const OwnExecutable& self, const std::string& dest) {
  std::string dir = util::DirName(dest);
  if (Status s = mkdirAll(ctx, runner, dir); !s) return s;
  auto tmp = output(ctx, runner, "mktemp", {"-p", dir, ".dravin-report-upload.XXXXXXXX"});
  if (!tmp) return Fail(Wrapf(tmp.error(), "could not create a temporary file in {}", dir));
  util::Defer removeTmp([&] { (void)run(ctx, runner, "rm", {"-f", "--", *tmp}); });
  auto fs = conn.Fs();
  if (Status s = fs->SendFile(ctx, self.Path, *tmp); !s) {
    return Fail(Wrapf(s.error(), "copy of {} to {} failed", self.Path, host.Hostname()));
  }
  if (Status s = run(ctx, runner, "chmod", {"0700", "--", *tmp}); !s) return s;
  auto sum = remoteSHA256(ctx, runner, *tmp);
  if (!sum) return Fail(sum.error());
  if (*sum != self.SHA256) {
    return Fail(Errorf("the copy of {} on host {} has the checksum {}, not {}", self.Path, host.Hostname(), *sum,
                       self.SHA256));
  }
  if (Status s = fs->Rename(ctx, *tmp, dest); !s) return s;
  removeTmp.Cancel();
  return Ok();
}

}  // namespace

Result<std::string> LocalSHA256(const Context& ctx, const Commander& exec, const std::string& path) {
  auto out = output(ctx, exec, "sha256sum", {"--", path});
  if (!out) return Fail(Wrapf(out.error(), "could not compute the checksum of {}", path));
  std::string sum = out->substr(0, out->find(' '));
  if (sum.size() != 64) return Fail(Errorf("unexpected output of sha256sum: {}", *out));
  return sum;
}

std::string resolveTmpDir(const Context& ctx, const Commander& runner) {
  auto out = output(ctx, runner, "printenv", {"TMPDIR"});
  if (!out || out->empty()) return "/tmp";
  return *out;
}

std::string CachedCopyName(const std::string& version, const std::string& commitHash) {
  return fmt::format("dravin-report-{}-{}", version, commitHash.substr(0, 10));
}

Result<std::string> getCommitHash(const Context& ctx, const Commander& runner, const std::string& path) {
  auto out = output(ctx, runner, path, {"version", "--json"});
  if (!out) return Fail(out.error());
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Errorf("could not decode the version of {}: {}", path, *out));
  auto it = j.find("commitHash");
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) {
    return Fail(Errorf("non-empty commit hash expected"));
  }
  return it->get<std::string>();
}

Result<std::string> GetRemoteBinaryPath(const Context& ctx, config::Env& env,
                                        const system::connection::Connection& conn, const OwnExecutable& self,
                                        const system::Host& host, const std::string& runDir) {
  io::API& io = *env.Io;
  Commander runner = conn.Commander();
  util::Invariant(!env.CommitHash.empty(), "non-empty commit hash expected");
  const std::string& hostname = host.Hostname();
  std::string tmp = resolveTmpDir(ctx, runner);
  std::string cacheDir = privateCacheDir(ctx, io, runner, tmp, hostname);
  std::string name = CachedCopyName(env.Version, env.CommitHash);

  if (!cacheDir.empty()) {
    std::string cached = util::JoinPath(cacheDir, name);
    auto sum = remoteSHA256(ctx, runner, cached);
    if (sum && *sum == self.SHA256) return cached;
    if (!sum) io.Sillyf("{}", sum.error().What());
    else io.Sillyf("the copy {} on host {} is not this build; replacing it", cached, hostname);
  }

  // A dravin-report on the host's own search path is trusted like every
  // other program run there.
  std::string found;
  std::string foundHash;
  if (auto path = util::commander_util::CmdLookPath(ctx, runner, "dravin-report"); path) {
    found = *path;
    if (auto hash = getCommitHash(ctx, runner, found); hash) {
      if (*hash == env.CommitHash) return found;
      foundHash = *hash;
    } else {
      io.Sillyf("{}", hash.error().What());
    }
  } else {
    io.Sillyf("{}", path.error().What());
  }

  std::string dest = cacheDir.empty() ? util::JoinPath(runDir, "dravin-report") : util::JoinPath(cacheDir, name);
  if (Status up = sendFile(ctx, conn, runner, host, self, dest); up) {
    // Asked after the checksum matched: it shows that the copy runs there.
    auto hash = getCommitHash(ctx, runner, dest);
    if (hash && *hash == env.CommitHash) return dest;
    io.Sillyf("the uploaded copy {} on host {} does not answer as this build: {}", dest, hostname,
              hash ? *hash : hash.error().What());
  } else {
    io.Sillyf("{}", up.error().What());
  }

  if (!foundHash.empty()) {
    io.Logf("using outdated report (with the commit hash {}) on the host {}", foundHash, hostname);
    return found;
  }
  return Fail(Errorf("unable to find or setup a dravin-report binary on the host {}", hostname));
}

Result<std::string> RunCollectDistributed(const Context& ctx, config::Env& env, const schema::Registry& registry,
                                          const system::HostPtr& host,
                                          const std::function<Result<OwnExecutable>()>& self) {
  auto& cm = *env.ConnectionManager;
  if (Status s = cm.Connect(ctx, host); !s) return Fail(s.error());
  auto io = env.Io;
  auto prompt = [io](std::string_view text) { return io->PromptPassword(text); };
  if (Status s = cm.SetPrivilege(ctx, host, config::connection_manager::Privilege::None, prompt); !s) {
    return Fail(s.error());
  }
  auto conn = cm.Connection(host);
  if (!conn) return Fail(conn.error());
  Commander runner = (*conn)->Commander();
  system::RunnerContextFs cfs(runner);
  auto [paths, st] = system::DravinctlConfig(ctx, cfs, runner, *host);
  if (!st) return Fail(st.error());

  // The run's directory comes first: it receives the copy when the cache
  // cannot be trusted.
  auto runDir = tempdir(ctx, runner);
  if (!runDir) return Fail(runDir.error());
  util::Defer removeRunDir([&] { (void)run(ctx, runner, "rm", {"-r", "--", *runDir}); });

  auto me = self();
  if (!me) return Fail(me.error());
  auto copy = GetRemoteBinaryPath(ctx, env, **conn, *me, *host, *runDir);
  if (!copy) return Fail(copy.error());

  const std::string remoteReport = util::JoinPath(*runDir, "report-local.tar.gz");
  std::vector<std::string> args{"collect-local", "--output-path", remoteReport, "--hostname", host->Hostname()};
  if (!paths.BinaryPath.empty()) {
    args.push_back("--dravinctl-path");
    args.push_back(paths.BinaryPath);
  }
  if (!paths.ConfigPath.empty()) {
    args.push_back("--dravinctl-config-path");
    args.push_back(paths.ConfigPath);
  }
  for (auto& f : registry.Flags()) args.push_back(std::move(f));
  if (Status s = run(ctx, runner, *copy, args); !s) return Fail(s.error());

  auto local = tempfile(ctx, env.Exec);
  if (!local) return Fail(local.error());
  util::Defer removeLocal([&] { (void)env.Fs->Remove(*local); });
  // fetchFile: the archive is read whole into memory, then written out.
  auto bytes = (*conn)->Fs()->ReadFile(ctx, remoteReport);
  if (!bytes) return Fail(bytes.error());
  if (Status s = env.Fs->WriteFile(*local, *bytes, 0600); !s) return Fail(s.error());
  removeLocal.Cancel();
  return *local;
}

}  // namespace rigkit::report::driver
