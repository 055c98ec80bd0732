#include "rigkit/config/start_hooks.h"

namespace rigkit::config {

Status StartHooks(Env& env, const EnvOptions& opts) {
  (void)opts;
  env.BackgroundCtx = Context::Background();
  return Ok();
}

}  // namespace rigkit::config
