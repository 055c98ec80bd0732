#include "rigkit/config/start_hooks.h"

#include <signal.h>

#include <csignal>

#include "io/manager.h"
#include "rigkit/wrench/wrench.h"
#include "util/downloader.h"
#include "util/signal_context.h"

namespace rigkit::config {

Status StartHooks(Env& env, const EnvOptions& opts) {
  env.Downloader = util::DefaultDownloader;
  // A hangup ends the run as an interrupt does: a program whose terminal
  // goes away (the SSH session a remote run was started in, among others)
  // still stops its work and runs Close, which removes its session
  // directory, instead of dying where it stands and leaving that behind.
  // A program started with hangups ignored (nohup) keeps ignoring them.
  struct sigaction hup {};
  const bool hupIgnored = ::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN;
  env.BackgroundCtx = hupIgnored ? util::SignalContext(Context::Background(), {SIGINT})
                                 : util::SignalContext(Context::Background(), {SIGINT, SIGHUP});
  wrench::Init(env.Io.get(), opts.Wrench);
  return Ok();
}

}  // namespace rigkit::config
