/*
 * Carries out each file operation by running a standard command-line tool through the runner and
 * turning its exit status into a Result or Status. The object keeps no state between calls besides
 * the runner.
 */
#include "rigkit/system/local_fs.h"

#include <fmt/core.h>

#include "rigkit/system/connection/host_lock.h"

namespace rigkit::system {

using util::commander::RunCaptured;

Result<bool> RunnerContextFs::Exists(const Context& ctx, const std::string& path) {
  auto c = RunCaptured(ctx, runner_, "test", {"-e", path});
  if (c.result.ok()) return true;
  // test exits with 1 for "no"; another code means the question was not answered, and
  // DravinctlConfig relies on that difference before it keeps a result.
  if (c.result.code == 1) return false;
  return Fail(c.result.error());
}

Status RunnerContextFs::MkdirAll(const Context& ctx, const std::string& path, unsigned mode) {
  // mkdir reads the mode as octal text, so 0755 is passed as "755". With -p an existing directory
  // is no error.
  auto c = RunCaptured(ctx, runner_, "mkdir", {"-p", "-m", fmt::format("{:o}", mode), path});
  if (!c.result.ok()) return Fail(c.result.error());
  return Ok();
}

Result<std::string> RunnerContextFs::ReadFile(const Context& ctx, const std::string& path) {
  auto c = RunCaptured(ctx, runner_, "cat", {path});
  if (!c.result.ok()) return Fail(c.result.error());
  return c.stdout_text;
}

Status RunnerContextFs::WriteFile(const Context& ctx, const std::string& path, const std::string& data,
                                  unsigned mode) {
  // `install` creates the file with the mode before any byte is written.
  auto c = RunCaptured(ctx, runner_, "install", {"-m", fmt::format("{:o}", mode), "/dev/stdin", path}, data);
  if (!c.result.ok()) return Fail(c.result.error());
  return Ok();
}

Status RunnerContextFs::Remove(const Context& ctx, const std::string& path) {
  // With -f a file that is already gone counts as success, and "--" lets a path begin with "-".
  auto c = RunCaptured(ctx, runner_, "rm", {"-f", "--", path});
  if (!c.result.ok()) return Fail(c.result.error());
  return Ok();
}

Status RunnerContextFs::Rename(const Context& ctx, const std::string& from, const std::string& to) {
  auto c = RunCaptured(ctx, runner_, "mv", {"-f", "--", from, to});
  if (!c.result.ok()) return Fail(c.result.error());
  return Ok();
}

Result<util::HeldLockPtr> RunnerContextFs::Lock(const Context& ctx, const std::string& path, unsigned mode) {
  // A runner has no identity to take turns by.
  return connection::LockOnHost(ctx, runner_, path, mode, "");
}

}  // namespace rigkit::system
