#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/core.h>

#include "rigkit/system/connection/connection.h"
#include "rigkit/system/connection/host_lock.h"
#include "ssh/host_text.h"
#include "util/path.h"
#include "util/signal_context.h"

namespace rigkit::system::connection {

using util::commander::Captured;
using util::commander::CmdInfo;
using util::commander::Commander;
using util::commander::RunCaptured;

namespace {

// One removal over the host's connection.
constexpr auto kTidyLimit = std::chrono::seconds(30);

std::string ModeText(mode_t perm) { return fmt::format("{:o}", perm & 0777); }

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

Status Run(const Context& ctx, const Commander& exec, const std::string& program,
           const std::vector<std::string>& args) {
  Captured c = RunCaptured(ctx, exec, program, args);
  if (!c.result.ok()) return Fail(c.result.error());
  return Ok();
}

// Remote paths follow "--" wherever the tool takes options, so that a path
// beginning with "-" is never read as one.
class RemoteFs final : public Fs {
 public:
  RemoteFs(std::shared_ptr<Connection> local, Commander exec, ScpInfo scp)
      : local_(std::move(local)), exec_(std::move(exec)), scp_(std::move(scp)) {}

  Result<bool> Exists(const Context& ctx, const std::string& path) override {
    Captured c = RunCaptured(ctx, exec_, "test", {"-e", path});
    if (c.result.code == 0) return true;
    if (c.result.code == 1) return false;
    return Fail(c.result.error());
  }

  Status MkdirAll(const Context& ctx, const std::string& path, mode_t perm) override {
    return Run(ctx, exec_, "mkdir", {"-p", "-m", ModeText(perm), "--", path});
  }

  Result<std::string> ReadFile(const Context& ctx, const std::string& path) override {
    Captured c = RunCaptured(ctx, exec_, "cat", {"--", path});
    if (!c.result.ok()) return Fail(c.result.error());
    return c.stdout_text;
  }

  Status Remove(const Context& ctx, const std::string& path) override { return Run(ctx, exec_, "rm", {"--", path}); }

  Status RemoveAll(const Context& ctx, const std::string& path) override {
    return Run(ctx, exec_, "rm", {"-rf", "--", path});
  }

  Status Rename(const Context& ctx, const std::string& from, const std::string& to) override {
    return Run(ctx, exec_, "mv", {"-f", "--", from, to});
  }

  // One round trip instead of three (test, touch, chmod): the same steps
  // in one shell on the host, which stops at the first that fails. The
  // script is fixed text; the path reaches it only as "$1".
  Status Touch(const Context& ctx, const std::string& path, mode_t perm) override {
    const std::string script =
        fmt::format("test -e \"$1\" && exit 0; touch -- \"$1\" && chmod {} -- \"$1\"", ModeText(perm));
    return Run(ctx, exec_, "sh", {"-c", script, "sh", path});
  }

  Result<std::string> TempFile(const Context& ctx, const std::string&, const std::string&, mode_t perm) override {
    if (Status s = ctx.Err(); !s) return Fail(s.error());
    std::string path;
    {
      // mktemp runs to its end past an interrupt: cut short, it would go on
      // on the host and make a file whose name never came back.
      util::WholeStep step(ctx, kTidyLimit);
      Captured c = RunCaptured(step.Ctx(), exec_, "mktemp", {});
      if (!c.result.ok()) {
        if (step.Cut()) return Fail(Wrapf(c.result.error(), "a temporary file may stay on the host"));
        return Fail(c.result.error());
      }
      path = Trim(c.stdout_text);
    }
    Status st = ctx.Err();
    if (st) st = Chmod(ctx, path, perm);
    if (st) return path;
    // The file is there whatever ended the chmod, an interrupt too: it is
    // removed under a context of its own, which a short limit or the next
    // interrupt ends.
    auto [tidy, end] = util::CleanupContext(ctx, kTidyLimit);
    Status rm = Remove(tidy, path);
    end();
    if (!rm) return Fail(Errorf("failed to cleanup file '{}' after failed chmod: {}", path, rm.error().What()));
    return Fail(st.error());
  }

  Status SendFile(const Context& ctx, const std::string& src, const std::string& dest) override {
    if (auto st = ssh::CheckHostText("host name", scp_.Hostname); !st) return st;
    if (!scp_.Address.empty()) {
      if (auto st = ssh::CheckHostText("host", scp_.Address); !st) return st;
    }
    if (!scp_.User.empty()) {
      if (auto st = ssh::CheckHostText("user", scp_.User); !st) return st;
    }
    if (auto st = ssh::CheckPathText("identity file", scp_.IdentityFile); !st) return st;
    CmdInfo scp = ScpCommand(scp_, src, dest);
    // scp runs on the management host as the operator, through the control
    // socket, and takes no session unit of the host.
    return Run(ctx, local_->Commander(), scp.path, scp.args);
  }

  // Holders of this process take turns per host (its control socket) and
  // lock file; how the host's locks are held is learnt per connection.
  Result<util::HeldLockPtr> Lock(const Context& ctx, const std::string& path, mode_t perm) override {
    return LockOnHost(ctx, exec_, path, perm, scp_.ControlPath + "\n" + scp_.Hostname + "\n" + path,
                      scp_.ControlPath + "\n" + scp_.Hostname);
  }

  Status WriteFile(const Context& ctx, const std::string& path, std::string_view data, mode_t perm) override {
    // The bytes may be secret. In a directory that only the operator can
    // enter (the session directory that holds the control socket) the stage
    // can carry the destination's mode, which scp -p sets with the copy;
    // anywhere else it is readable by the owner only and the destination
    // gets its mode afterwards, one more round trip.
    const std::string privateDir = privateStageDir();
    bool carriesMode = !privateDir.empty() && (perm & 0200) != 0;
    auto local_fs = local_->Fs();
    Result<std::string> tmp = Fail(Error("not staged"));
    if (carriesMode) tmp = local_fs->TempFile(ctx, privateDir, util::BaseName(path), perm & 0777);
    if (!tmp) {
      carriesMode = false;
      tmp = local_fs->TempFile(ctx, "", util::BaseName(path), 0600);
    }
    if (!tmp) return Fail(tmp.error());
    const mode_t stageMode = carriesMode ? (perm & 0777) : 0600;
    struct Cleanup {
      Fs& fs;
      const Context& ctx;
      std::string path;
      ~Cleanup() { (void)fs.Remove(ctx, path); }
    } cleanup{*local_fs, ctx, *tmp};
    if (auto st = local_fs->WriteFile(ctx, *tmp, data, stageMode); !st) return st;
    if (auto st = SendFile(ctx, *tmp, path); !st) return st;
    if (carriesMode) return Ok();
    return Chmod(ctx, path, perm);
  }

 private:
  // The directory of the control socket when it is a directory of this
  // user's that no one else may enter; empty otherwise.
  std::string privateStageDir() const {
    if (scp_.ControlPath.empty()) return "";
    std::string dir = util::DirName(scp_.ControlPath);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
      return "";
    }
    return dir;
  }

  Status Chmod(const Context& ctx, const std::string& path, mode_t perm) {
    return Run(ctx, exec_, "chmod", {ModeText(perm), "--", path});
  }

  std::shared_ptr<Connection> local_;
  Commander exec_;
  ScpInfo scp_;
};

class RemoteConnection final : public Connection {
 public:
  RemoteConnection(std::shared_ptr<Connection> local, util::commander::Commander exec, ScpInfo scp)
      : local_(std::move(local)), exec_(std::move(exec)), scp_(std::move(scp)) {}
  util::commander::Commander Commander() const override { return exec_; }
  std::unique_ptr<connection::Fs> Fs() const override { return std::make_unique<RemoteFs>(local_, exec_, scp_); }

 private:
  std::shared_ptr<Connection> local_;
  util::commander::Commander exec_;
  ScpInfo scp_;
};

}  // namespace

CmdInfo ScpCommand(const ScpInfo& scp, const std::string& src, const std::string& dest) {
  const std::string& address = scp.Address.empty() ? scp.Hostname : scp.Address;
  // An IPv6 address needs brackets, or scp reads its colons as the path's.
  std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  std::vector<std::string> args{"-oBatchMode=yes", "-q", "-p", ssh::PathOption("ControlPath", scp.ControlPath)};
  if (!scp.User.empty()) args.push_back(fmt::format("-oUser={}", scp.User));
  if (scp.Port != 0) args.push_back(fmt::format("-oPort={}", scp.Port));
  if (!scp.IdentityFile.empty()) args.push_back(ssh::PathOption("IdentityFile", scp.IdentityFile));
  args.insert(args.end(), {"--", src, fmt::format("{}:{}", host, dest)});
  return {"scp", std::move(args)};
}

std::shared_ptr<Connection> Remote(std::shared_ptr<Connection> local, util::commander::Commander exec, ScpInfo scp) {
  return std::make_shared<RemoteConnection>(std::move(local), std::move(exec), std::move(scp));
}

}  // namespace rigkit::system::connection
