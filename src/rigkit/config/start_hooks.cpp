#include "rigkit/config/start_hooks.h"

#include <csignal>

#include "io/manager.h"
#include "rigkit/wrench/wrench.h"
#include "util/downloader.h"
#include "util/signal_context.h"

namespace rigkit::config {

Status StartHooks(Env& env, const EnvOptions& opts) {
  env.Downloader = util::DefaultDownloader;
  env.BackgroundCtx = util::SignalContext(Context::Background(), {SIGINT});
  wrench::Init(env.Io.get(), opts.Wrench);
  return Ok();
}

}  // namespace rigkit::config
