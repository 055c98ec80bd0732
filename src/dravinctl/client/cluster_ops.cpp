// Membership, high availability, host tuning and the host-wide answers.
#include "dravinctl/client/arglist.h"
#include "dravinctl/client/client.h"

namespace rigkit::dravinctl::client {

namespace {

// Drops the printed output: for these subcommands success rests on exec alone, and the JSON they
// print is not decoded.
Status ran(const Result<std::string>& out) {
  if (!out) return Fail(out.error());
  return Ok();
}

}  // namespace

Status Client::AddAggregator(const Context& ctx, const AddAggregatorArgs& a) const {
  if (a.Host.empty()) return Fail(Error("add-aggregator must be run with --host"));
  ArgList l("add-aggregator");
  l.Flag("--host", a.Host).Number("--port", a.Port).Text("--user", a.User);
  // An empty password means that no password flag is sent and no key is fetched. Otherwise the key
  // is only read, not created (upsert is false), and a failure to read it or to seal ends the call
  // before add-aggregator runs.
  if (!a.Password.empty()) {
    auto sealed = encryptPassword(ctx, a.Password, /*upsert=*/false);
    if (!sealed) return Fail(sealed.error());
    l.Flag("--secure-password", *sealed);
  }
  return ran(exec(ctx, l.Args()));
}

Status Client::AddLeaf(const Context& ctx, const AddLeafArgs& a) const {
  if (a.Host.empty()) return Fail(Error("add-leaf must be run with --host"));
  ArgList l("add-leaf");
  l.Flag("--host", a.Host).Number("--port", a.Port).Text("--user", a.User);
  // Sealing may run print-secure-key on the host first, so one AddLeaf call can mean two dravinctl
  // runs; with the key already cached it is one.
  if (!a.Password.empty()) {
    auto sealed = encryptPassword(ctx, a.Password, /*upsert=*/false);
    if (!sealed) return Fail(sealed.error());
    l.Flag("--secure-password", *sealed);
  }
  l.Number("--availability-group", a.AvailabilityGroup);
  return ran(exec(ctx, l.Args()));
}

Status Client::BootstrapAggregator(const Context& ctx, const BootstrapAggregatorArgs& a) const {
  if (a.Host.empty()) return Fail(Error("bootstrap-aggregator must be run with --host"));
  return ran(exec(ctx, ArgList("bootstrap-aggregator").Flag("--host", a.Host).Text("--dravin-id", a.DravinID).Args()));
}

Status Client::RemoveAggregator(const Context& ctx, const RemoveAggregatorArgs& a) const {
  if (a.Host.empty()) return Fail(Error("remove-aggregator must be run with --host"));
  return ran(exec(ctx, ArgList("remove-aggregator").Flag("--host", a.Host).Number("--port", a.Port).Args()));
}

Status Client::RemoveLeaf(const Context& ctx, const RemoveLeafArgs& a) const {
  if (a.Host.empty()) return Fail(Error("remove-leaf must be run with --host"));
  return ran(exec(
      ctx, ArgList("remove-leaf").Flag("--host", a.Host).Number("--port", a.Port).Switch("--force", a.Force).Args()));
}

Status Client::ChangeRootPassword(const Context& ctx, const ChangeRootPasswordArgs& a) const {
  // Both conflicts are checked before anything runs on the host. Fixing the secure key together
  // with --all is allowed; only naming single nodes rules it out.
  if (!a.DravinIDs.empty() && a.All) {
    return Fail(Error("change-root-password argument --dravin-id may not be used with argument --all"));
  }
  if (a.FixSecureKey && !a.DravinIDs.empty()) {
    return Fail(Error("change-root-password argument --fix-secure-key may not be used with argument --dravin-id"));
  }
  ArgList l("change-root-password");
  l.IDs(a.DravinIDs).Switch("--all", a.All);
  // The same switch has two names: API version 1 gets --reset-encryption-key, 2 and up get
  // --fix-secure-key. A version that could not be learned counts as 1 and so gets the older name.
  // The version is asked for only when the switch is wanted.
  if (a.FixSecureKey) l.Switch(getAPIVersion(ctx) < 2 ? "--reset-encryption-key" : "--fix-secure-key", true);
  // Tests whether a password was given, not whether it has text: a given but empty password is
  // still sealed and sent, unlike in AddAggregator and AddLeaf, where empty means none.
  if (a.Password) {
    auto sealed = encryptPassword(ctx, *a.Password, /*upsert=*/false);
    if (!sealed) return Fail(sealed.error());
    l.Flag("--secure-password", *sealed);
  }
  return ran(exec(ctx, l.Args()));
}

Status Client::EnableHighAvailability(const Context& ctx, const EnableHighAvailabilityArgs& a) const {
  ArgList l("enable-high-availability");
  l.Text("--user", a.User);
  if (!a.Password.empty()) {
    auto sealed = encryptPassword(ctx, a.Password, /*upsert=*/false);
    if (!sealed) return Fail(sealed.error());
    l.Flag("--secure-password", *sealed);
  }
  // An unsupported flag is refused with an upgrade message and not quietly dropped, so the caller
  // never believes a check was skipped when it was not. Version 2 fails here, version 3 passes. A
  // failed version query reads as 1 and is refused too.
  if (a.SkipDiskCheck) {
    if (getAPIVersion(ctx) < 3) {
      return Fail(Error(
          "The --skip-disk-check flag only exists for newer versions of dravinctl. Upgrade the dravin-server package "
          "in order to use this flag"));
    }
    l.Switch("--skip-disk-check", true);
  }
  // This flag needs a higher version than the one above: at version 5, --skip-disk-check is
  // accepted but --skip-colocate-check ends the call before enable-high-availability runs.
  if (a.SkipColocateCheck) {
    if (getAPIVersion(ctx) < 7) {
      return Fail(Error(
          "The --skip-colocate-check flag only exists for newer versions of dravinctl. Upgrade the dravin-server "
          "package in order to use this flag"));
    }
    l.Switch("--skip-colocate-check", true);
  }
  return ran(exec(ctx, l.Args()));
}

Status Client::Optimize(const Context& ctx, const OptimizeArgs& a) const {
  ArgList l("optimize");
  l.Switch("--no-numa", a.NoNuma);
  // Presence decides, not the value, so a percentage of 0 that was set is passed on as "0".
  if (a.MemoryPercentage) l.Flag("--memory-percentage", std::to_string(*a.MemoryPercentage));
  return ran(exec(ctx, l.Args()));
}

Result<outputv1::Env> Client::Env(const Context& ctx) const { return DecodeRecord<outputv1::Env>(exec(ctx, {"env"})); }

Result<outputv1::Version> Client::Version(const Context& ctx) const {
  return DecodeRecord<outputv1::Version>(exec(ctx, {"version"}));
}

Result<std::vector<std::string>> Client::PrintSyncVars(const Context& ctx) const {
  // The whole subcommand needs version 7, hence the shared sentinel error in place of a message
  // about one flag. Since a failed version query counts as 1, an unreachable dravinctl also ends
  // up here.
  if (getAPIVersion(ctx) < 7) return Fail(ErrDravinctlAPIVersionNotSupported);
  auto rec = DecodeRecord<outputv1::ListSyncVars>(exec(ctx, {"print-sync-vars"}));
  if (!rec) return Fail(rec.error());
  return std::move(rec->SyncVars);
}

Result<std::vector<outputv1::Aggregator>> Client::ShowAggregators(const Context& ctx) const {
  // exec's result is handed to DecodeRecord whole, so the single check below covers both a failed
  // run and a record that does not decode.
  auto rec = DecodeRecord<outputv1::ShowAggregators>(exec(ctx, {"show-aggregators"}));
  if (!rec) return Fail(rec.error());
  return std::move(rec->Aggregators);
}

Result<std::vector<outputv1::Leaf>> Client::ShowLeaves(const Context& ctx) const {
  auto rec = DecodeRecord<outputv1::ShowLeaves>(exec(ctx, {"show-leaves"}));
  if (!rec) return Fail(rec.error());
  return std::move(rec->Leaves);
}

}  // namespace rigkit::dravinctl::client
