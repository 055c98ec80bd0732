/*
 * Runs connecting and privilege raising over a host list in parallel, with outcomes handed back in
 * list order. Both ways of working go through eachInOrder: ConnectAndRaise chains the two steps
 * per host and reports each outcome, while eachPhase runs one step across the list and reduces it
 * to a single Status. The connection manager carries the state between steps, as a raise uses the
 * master that the connect recorded.
 */
#include "rigkit/config/connection_manager/connect_many.h"

#include "io/api.h"
#include "util/parallel.h"

namespace rigkit::config::connection_manager {

namespace {

// The returned function keeps a reference to `io`, so it must not outlive it.
PromptFunc promptThrough(io::API& io) {
  return [&io](std::string_view text) { return io.PromptPassword(text); };
}

// Runs `step` for every host at once and hands its results back in list
// order. Hosts never tried because the run was cancelled count as not
// connected, so no caller mistakes them for hosts that came up.
void eachInOrder(const Context& ctx, std::size_t count, int parallelism,
                 const std::function<HostOutcome(const Context&, std::size_t)>& step,
                 const std::function<void(std::size_t, const HostOutcome&)>& deliver) {
  util::ParallelInOrder<HostOutcome>(
      ctx, count, parallelism, step, [&](std::size_t i, HostOutcome out) { deliver(i, out); },
      [&](std::size_t) {
        // An Ok here would read as a connected host, so when the context gives no error one is
        // made up.
        Status why = ctx.Err();
        if (why) why = Fail(Error("cancelled before the host was tried"));
        return HostOutcome{.Connected = why};
      });
}

}  // namespace

void ConnectAndRaise(const Context& ctx, ConnectionManager& cm, io::API& io, const system::HostList& hosts,
                     Privilege level, int parallelism,
                     const std::function<void(std::size_t index, const HostOutcome&)>& report) {
  PromptFunc prompt = promptThrough(io);
  eachInOrder(
      ctx, hosts.size(), parallelism,
      [&](const Context& uctx, std::size_t i) {
        HostOutcome out;
        out.Connected = cm.Connect(uctx, hosts[i]);
        // After a failed connect Raised keeps its default Ok, so Raised alone does not show that
        // the host is up.
        if (out.Connected) out.Raised = cm.SetPrivilege(uctx, hosts[i], level, prompt);
        return out;
      },
      [&](std::size_t i, const HostOutcome& out) { io.WithInteractive([&](bool) { report(i, out); }); });
}

namespace {

// The first failure in list order among the hosts' outcomes of one phase.
Status eachPhase(const Context& ctx, std::size_t count, int parallelism,
                 const std::function<Status(const Context&, std::size_t)>& step) {
  Status first = Ok();
  eachInOrder(
      ctx, count, parallelism,
      [&](const Context& uctx, std::size_t i) { return HostOutcome{.Connected = step(uctx, i)}; },
      [&](std::size_t, const HostOutcome& out) {
        // Connected holds the result of whichever step the phase runs, a raise included. Delivery
        // is in list order: if hosts 1 and 3 fail and 3 finishes first, host 1's error is still
        // the one kept.
        if (first && !out.Connected) first = out.Connected;
      });
  return first;
}

}  // namespace

Status RaiseAll(const Context& ctx, ConnectionManager& cm, io::API& io, const system::HostList& hosts,
                Privilege level, int parallelism) {
  PromptFunc prompt = promptThrough(io);
  return eachPhase(ctx, hosts.size(), parallelism, [&](const Context& uctx, std::size_t i) {
    // A remote host without a recorded master fails here before any password is asked for.
    return cm.SetPrivilege(uctx, hosts[i], level, prompt);
  });
}

Status ConnectThenRaiseAll(const Context& ctx, ConnectionManager& cm, io::API& io, const system::HostList& hosts,
                           Privilege level, int parallelism) {
  Status connected = eachPhase(ctx, hosts.size(), parallelism,
                               [&](const Context& uctx, std::size_t i) { return cm.Connect(uctx, hosts[i]); });
  if (!connected) return connected;
  return RaiseAll(ctx, cm, io, hosts, level, parallelism);
}

}  // namespace rigkit::config::connection_manager
