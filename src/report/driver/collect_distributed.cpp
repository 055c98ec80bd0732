#include "report/driver/collect_distributed.h"

#include <fcntl.h>

#include <chrono>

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
#include "util/random_bytes.h"
#include "util/signal_context.h"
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

// Removes what the run made on the host whatever happened, after an
// interrupt too: under a clean-up context, which its time limit or the
// operator's next interrupt ends. What stays is named, so that the
// operator can remove it; so is what a cut-short step may still make
// there after this removal (`madeCut`, the step's end).
void removeRemote(const Context& ctx, io::API& io, const Commander& runner, const std::string& hostname,
                  const std::vector<std::string>& rmArgs, const Status& madeCut = Ok()) {
  auto [cleanup, end] = util::CleanupContext(ctx, std::chrono::minutes(1));
  Status removed = run(cleanup, runner, "rm", rmArgs);
  end();
  if (!removed) {
    (void)io.Fail(fmt::format("could not remove {} on host {}: {}", rmArgs.back(), hostname, removed.error().What()));
  } else if (!madeCut) {
    (void)io.Fail(fmt::format("could not remove {} on host {} for certain: making it was cut short ({})",
                              rmArgs.back(), hostname, madeCut.error().What()));
  }
}

// How long a step that makes something for the run may take once an
// interrupt came: a few commands in one round trip.
constexpr auto kMakeLimit = std::chrono::seconds(30);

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

// A name for something this run makes on a host, chosen here rather than
// by the host (mktemp): the run knows it before the host makes it, so its
// clean-up can remove it even when an interrupt cuts the answer short. Its
// random part makes it a name no one else holds or can guess.
Result<std::string> randomName(const std::string& prefix) {
  auto bytes = util::RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  std::string name = prefix;
  for (unsigned char b : *bytes) name += fmt::format("{:02x}", b);
  return name;
}

// The host's temporary directory: TMPDIR, or "/tmp" when it is unset or
// empty (printenv fails for an unset variable).
std::string resolveTmpDir(const Context& ctx, const Commander& runner) {
  auto out = output(ctx, runner, "printenv", {"TMPDIR"});
  if (!out || out->empty()) return "/tmp";
  return *out;
}

// Makes the run's own directory `dir` on the host (mode 0700, and only when
// nothing is there yet), and learns the host's temporary directory and the
// SSH user's numeric id, in one round trip.
RunDirAndUser tempdirAndUser(const Context& ctx, const Commander& runner, const std::string& dir) {
  // printenv fails when the variable is unset: its value alone, then id's
  // answer (or what id said when it failed).
  static constexpr const char* kScript =
      "mkdir -m 0700 -- \"$1\" || exit; "
      "printf '%s\\0' \"$1\"; "
      "if t=$(printenv TMPDIR 2>/dev/null); then printf '%s' \"$t\"; fi; "
      "printf '\\0'; "
      "exec id -u";
  Captured c = RunCaptured(ctx, runner, "sh", {"-c", kScript, "sh", dir});
  return ReadRunDirAndUser(c.stdout_text, c.result.status);
}

// The SSH user's own cache directory below the host's temporary directory,
// made private, and the checksum of the copy `name` in it. The directory is
// empty when it cannot be trusted (another owner, a link, not a directory)
// or not made at all. One round trip: the checks run in one remote shell,
// in the order they would run one by one, and the copy's checksum is only
// taken once the directory has passed them.
struct privateCache {
  std::string dir;
  Result<std::string> sum = Fail(Error("not asked"));
};

privateCache privateCacheDir(const Context& ctx, io::API& io, const Commander& runner, const RunDirAndUser& user,
                             const std::string& name, const std::string& hostname) {
  privateCache out;
  if (!user.Uid) {
    io.Sillyf("could not learn the user id on host {}: {}", hostname, user.Uid.error().What());
    return out;
  }
  const std::string& uid = *user.Uid;
  std::string dir = util::JoinPath(user.TmpDir, "dravin-report-" + uid);
  std::string copy = util::JoinPath(dir, name);
  // stat without -L describes a link itself, so a planted link fails the
  // check, and chmod (which follows links) never reaches it.
  static constexpr const char* kScript =
      "mkdir -p -m 0700 -- \"$1\" || exit; "
      "printf '\\0'; "
      "s=$(stat -c %F:%u -- \"$1\") || exit; "
      "printf '\\0%s\\0' \"$s\"; "
      "[ \"$s\" = \"directory:$2\" ] || exit 0; "
      "chmod 0700 -- \"$1\" || exit; "
      "printf '\\0'; "
      "exec sha256sum -- \"$3\"";
  Captured c = RunCaptured(ctx, runner, "sh", {"-c", kScript, "sh", dir, uid, copy});
  CacheDirAnswer a = ReadCacheDirAnswer(c.stdout_text, c.result.status, uid);
  switch (a.Stopped) {
    case CacheDirAnswer::Step::Mkdir:
      io.Sillyf("could not create directory {} on host {}: {}", dir, hostname, a.Failure.error().What());
      return out;
    case CacheDirAnswer::Step::Stat:
      io.Logf("not using {} on host {} to cache dravin-report: it is not a directory of user {} ({})", dir, hostname,
              uid, a.Failure ? a.StatAnswer : a.Failure.error().What());
      return out;
    case CacheDirAnswer::Step::Chmod:
      io.Sillyf("could not make {} private on host {}: {}", dir, hostname, a.Failure.error().What());
      return out;
    case CacheDirAnswer::Step::Unknown:
      io.Sillyf("could not check {} on host {}: {}", dir, hostname, a.Failure.error().What());
      return out;
    case CacheDirAnswer::Step::None:
      break;
  }
  out.dir = dir;
  out.sum = std::move(a.Sum);
  return out;
}

// Uploads this program to `dest`: under a temporary name in the same
// directory first, renamed over `dest` only once its checksum matched.
Status sendFile(const Context& ctx, io::API& io, const system::connection::Connection& conn, const Commander& runner,
                const system::Host& host, const OwnExecutable& self, const std::string& dest) {
  std::string dir = util::DirName(dest);
  if (Status s = mkdirAll(ctx, runner, dir); !s) return s;
  // The directory is the user's private one (or the run's own), so no one
  // else can have put anything under this name; the upload creates it.
  auto tmp = randomName(".dravin-report-upload.");
  if (!tmp) return Fail(Wrapf(tmp.error(), "could not name a temporary file in {}", dir));
  *tmp = util::JoinPath(dir, *tmp);
  util::Defer removeTmp([&] { removeRemote(ctx, io, runner, host.Hostname(), {"-f", "--", *tmp}); });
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

// What a batch of commands run in one remote shell printed: the parts the
// script ends with a NUL byte, each trimmed. No path or value can hold a
// NUL, so none can pass for another part, and the text after the last NUL
// is the output of the command the script was running when it stopped.
std::vector<std::string> nulFields(std::string_view out) {
  std::vector<std::string> fields = util::SplitText(out, '\0');
  for (auto& f : fields) f = util::TrimSpace(f);
  return fields;
}

// The failure of a batch that stopped in a step, with what the step said.
Error stepFailure(const Status& result, std::string_view out, const std::string& said) {
  if (result) return Errorf("unexpected answer \"{}\"", util::TrimSpace(out));
  if (said.empty()) return result.error();
  return Errorf("{}: {}", result.error().What(), said);
}

}  // namespace

RunDirAndUser ReadRunDirAndUser(std::string_view out, const Status& result) {
  // f[0]: the run's directory (or what mktemp said); f[1]: TMPDIR's value;
  // f[2]: id's answer.
  std::vector<std::string> f = nulFields(out);
  RunDirAndUser got;
  if (f.size() == 1 || f[0].empty()) {
    got.RunDir = Fail(stepFailure(f.size() == 1 ? result : Ok(), out, f[0]));
    got.Uid = Fail(got.RunDir.error());
    return got;
  }
  got.RunDir = f[0];
  // An empty value counts as unset.
  got.TmpDir = f.size() > 2 && !f[1].empty() ? f[1] : "/tmp";
  if (!result || f.size() != 3 || f[2].empty()) {
    got.Uid = Fail(stepFailure(result, out, f.back()));
  } else {
    got.Uid = f[2];
  }
  return got;
}

CacheDirAnswer ReadCacheDirAnswer(std::string_view out, const Status& result, const std::string& uid) {
  // f[0]: what mkdir said; f[1]: what stat said; f[2]: stat's answer;
  // f[3]: what chmod said; f[4]: sha256sum's output.
  std::vector<std::string> f = nulFields(out);
  CacheDirAnswer a;
  auto stop = [&](CacheDirAnswer::Step step, const std::string& said) {
    a.Stopped = step;
    a.Failure = Fail(stepFailure(result, out, said));
    return a;
  };
  if (f.size() == 1) return stop(CacheDirAnswer::Step::Mkdir, f[0]);
  if (f.size() == 2) return stop(CacheDirAnswer::Step::Stat, f[1]);
  if (f.size() == 3) return stop(CacheDirAnswer::Step::Unknown, f[2]);
  a.StatAnswer = f[2];
  if (f[2] != "directory:" + uid) {
    a.Stopped = CacheDirAnswer::Step::Stat;  // a foreign directory: no failure of its own
    return a;
  }
  if (f.size() == 4) return stop(CacheDirAnswer::Step::Chmod, f[3]);
  if (f.size() != 5) return stop(CacheDirAnswer::Step::Unknown, f.back());
  if (!result) {
    a.Sum = Fail(stepFailure(result, out, f[4]));
  } else {
    a.Sum = f[4].substr(0, f[4].find(' '));
  }
  return a;
}

Result<std::string> LocalSHA256(const Context& ctx, const Commander& exec, const std::string& path) {
  auto out = output(ctx, exec, "sha256sum", {"--", path});
  if (!out) return Fail(Wrapf(out.error(), "could not compute the checksum of {}", path));
  std::string sum = out->substr(0, out->find(' '));
  if (sum.size() != 64) return Fail(Errorf("unexpected output of sha256sum: {}", *out));
  return sum;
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
                                        const system::Host& host, const RunDirAndUser& start) {
  io::API& io = *env.Io;
  Commander runner = conn.Commander();
  util::Invariant(!env.CommitHash.empty(), "non-empty commit hash expected");
  const std::string& hostname = host.Hostname();
  std::string name = CachedCopyName(env.Version, env.CommitHash);
  privateCache cache = privateCacheDir(ctx, io, runner, start, name, hostname);
  const std::string& cacheDir = cache.dir;

  if (!cacheDir.empty()) {
    std::string cached = util::JoinPath(cacheDir, name);
    if (cache.sum && *cache.sum == self.SHA256) return cached;
    if (!cache.sum) io.Sillyf("{}", cache.sum.error().What());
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

  std::string dest =
      cacheDir.empty() ? util::JoinPath(*start.RunDir, "dravin-report") : util::JoinPath(cacheDir, name);
  if (Status up = sendFile(ctx, io, conn, runner, host, self, dest); up) {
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
  // cannot be trusted. Its name is known before the host makes it, so the
  // clean-up is in place before any answer could be lost to an interrupt;
  // -f, since the directory may never have been made.
  auto runName = randomName("tmp.");
  if (!runName) return Fail(runName.error());
  const std::string runDir = util::JoinPath(resolveTmpDir(ctx, runner), *runName);
  if (Status s = ctx.Err(); !s) return Fail(s.error());
  // Made as a whole: an interrupt that cut the command short could leave
  // the host making the directory after the clean-up removed it.
  Status madeCut = Ok();
  util::Defer removeRunDir(
      [&] { removeRemote(ctx, *io, runner, host->Hostname(), {"-rf", "--", runDir}, madeCut); });
  RunDirAndUser start = [&] {
    util::WholeStep step(ctx, kMakeLimit);
    RunDirAndUser made = tempdirAndUser(step.Ctx(), runner, runDir);
    if (step.Cut() && !made.RunDir) madeCut = step.Ctx().Err();
    return made;
  }();
  if (Status s = ctx.Err(); !s) return Fail(s.error());
  if (!start.RunDir) return Fail(start.RunDir.error());

  auto me = self();
  if (!me) return Fail(me.error());
  auto copy = GetRemoteBinaryPath(ctx, env, **conn, *me, *host, start);
  if (!copy) return Fail(copy.error());

  const std::string remoteReport = util::JoinPath(runDir, "report-local.tar.gz");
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

  // Made in this process (exclusively, mode 0600) rather than by a local
  // mktemp whose answer an interrupt could cut short, leaving a file whose
  // name the run never learnt.
  auto file = env.Fs->CreateTemp("", host->Hostname() + "--");
  if (!file) return Fail(file.error());
  const std::string local = (*file)->Name();
  util::Defer removeLocal([&] { (void)env.Fs->Remove(local); });
  // fetchFile: the archive is read whole into memory, then written out.
  auto bytes = (*conn)->Fs()->ReadFile(ctx, remoteReport);
  if (!bytes) return Fail(bytes.error());
  if (Status s = (*file)->Write(*bytes); !s) return Fail(s.error());
  if (Status s = (*file)->Close(); !s) return Fail(s.error());
  removeLocal.Cancel();
  return local;
}

}  // namespace rigkit::report::driver
