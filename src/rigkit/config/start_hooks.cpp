#include "rigkit/config/start_hooks.h"

#include "io/manager.h"
#include "rigkit/wrench/wrench.h"
#include "util/downloader.h"
#include "util/file_system.h"
#include "util/signal_context.h"

namespace rigkit::config {

Status StartHooks(Env& env, const EnvOptions& opts) {
  env.Downloader = util::DefaultDownloader;
  // An interrupt, a request to end (SIGTERM: `kill`, `timeout`, service
  // managers) and a hangup end the run alike: a program whose terminal goes
  // away (the SSH session a remote run was started in, among others) or
  // that is told to end still stops its work and runs Close, which removes
  // its session directory, instead of dying where it stands and leaving
  // that behind. A program started with hangups ignored (nohup), or with
  // interrupts ignored (a script's background job), keeps ignoring them.
  env.BackgroundCtx = util::InterruptContext(Context::Background());
  // A second interrupt that no clean-up takes ends the program at once, as
  // the operator asked; the session directory still goes first. Its SSH
  // masters die with the program.
  util::EndOnUntakenInterrupt([fs = env.Fs, dir = env.Paths.SessionDir] {
    if (fs && !dir.empty()) (void)fs->RemoveAll(dir);
  });
  wrench::Init(env.Io.get(), opts.Wrench);
  return Ok();
}

}  // namespace rigkit::config
