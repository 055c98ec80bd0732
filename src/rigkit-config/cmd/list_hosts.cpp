/*
 * Builds the list-hosts command, whose run turns each host in the state into an output record and
 * hands them all to the output layer in one piece.
 */
#include "rigkit-config/cmd/list_hosts.h"

#include <CLI/CLI.hpp>

#include "io/manager.h"
#include "rigkit/outputv1/host_records.h"

namespace rigkit::rigkit_config::cmd {

std::unique_ptr<rigkit::cmd::Command> ListHosts(std::shared_ptr<config::Env> env) {
  auto cmd = std::make_unique<rigkit::cmd::Command>("list-hosts", "List registered hosts",
                                                    "Display information about the hosts registered with Rigkit.");
  // Shared ownership keeps the flag's target alive for the Run closure after this function has
  // returned.
  auto o = std::make_shared<ListHostOptions>();
  cmd->App().add_flag("-q,--quiet", o->Quiet, "Only output hostnames");
  cmd->Run = [env, o]() -> Status {
    outputv1::ListHosts rec;
    rec.Quiet = o->Quiet;
    for (const auto& h : env->State->Read()) rec.Hosts.push_back(outputv1::Host::From(*h));
    (void)env->Io->Output(rec);
    return Ok();
  };
  return cmd;
}

}  // namespace rigkit::rigkit_config::cmd
