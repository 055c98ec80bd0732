#include "report/driver/collect_local.h"

#include <fmt/core.h>

#include "dravinctl/client/client.h"
#include "io/api.h"
#include "report/driver/collector_env.h"
#include "report/schema/registry.h"
#include "report/schema/report_writer.h"
#include "util/file_system.h"

namespace rigkit::report::driver {

void MustOutput(const Status& s) {
  if (!s) throw OutputError(s.error());
}

Status EndOnOutputError(const std::function<Status()>& fn) {
  try {
    return fn();
  } catch (const OutputError& e) {
    // The command fails with the message instead of aborting on the spot:
    // the program still ends, but through Close, so its session directory
    // does not outlive it. Output fails this way mostly once the terminal
    // has gone (a hung-up SSH session of a remote collect-local).
    return Fail(Error(e.what()));
  }
}

CollectorEnv NewCollectorEnv(const Env& env) {
  CollectorEnv cenv;
  cenv.Logger = env.Io;
  cenv.Exec = env.Exec;
  cenv.Fs = env.Fs;
  cenv.Version = env.Version;
  cenv.CommitHash = env.CommitHash;
  cenv.Paths = env.Paths;
  cenv.State = env.State;
  return cenv;
}

Status RunCollectLocal(const Context& ctx, Env& env, const schema::Registry& registry,
                       const collectors::Index& index, schema::ReportWriter& writer, const std::string& hostname) {
  io::API* io = env.Io;
  auto hide = [io](const std::vector<std::string>& secrets) { io->Hide(secrets); };
  CollectorEnv cenv = NewCollectorEnv(env);
  cenv.Ctl = dravinctl::client::Client::New(env.Exec, {env.DravinctlPath, env.DravinctlConfigPath}, hide);

  for (const auto& id : registry.Selected().Elements().value_or(std::vector<std::string>{})) {
    // After an interrupt every later collector would fail at once and the
    // report would still read as a whole one.
    if (ctx.Done()) return Aborted(ctx);
    auto it = index.find(id);
    if (it == index.end()) {
      // A selection names only registered identifiers, and the registry is
      // built from this catalogue.
      continue;
    }
    const collectors::Collector& c = it->second;
    MustOutput(io->Spin(fmt::format("Collecting {}", id)));
    schema::OptValues opts = registry.Opts.GetValues(id);
    collectors::Collected out = c.Collect(ctx, cenv, opts);
    if (out.Err) {
      MustOutput(io->Fail(fmt::format("Failed to collect {}: {}", id, out.Err->What())));
    } else {
      MustOutput(io->Succeed(fmt::format("Collected {}", id)));
    }
    const schema::CollectorOutput* output = out.Output ? &*out.Output : nullptr;
    const Error* err = out.Err ? &*out.Err : nullptr;
    if (Status s = writer.WriteCollector(hostname, id, output, err); !s) return s;
  }
  // The last collector may have been the one the interrupt cut short.
  if (ctx.Done()) return Aborted(ctx);
  return Ok();
}

Status Aborted(const Context& ctx) {
  Status why = ctx.Err();
  return Fail(Errorf("aborting ({})", why ? ErrCanceled.What() : why.error().What()));
}

Status AbandonReport(const Context& ctx, util::FileSystem& fs, util::File& file, const std::string& path) {
  Status aborted = Aborted(ctx);
  (void)file.Close();
  // The file was made by this run (created exclusively), so removing it
  // takes nothing of anyone else's.
  if (Status s = fs.Remove(path); !s) {
    return Fail(Errorf("{}\nthe incomplete report {} is left behind: {}", aborted.error().What(), path,
                       s.error().What()));
  }
  return aborted;
}

}  // namespace rigkit::report::driver
