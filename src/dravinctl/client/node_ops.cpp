// Operations on the nodes of the client's host.
#include "dravinctl/client/arglist.h"
#include "dravinctl/client/client.h"
#include "dravinctl/outputv1/secure.h"

namespace rigkit::dravinctl::client {

using dravin::property::Property;
using dravin::role::Role;

namespace {

Error notWith(std::string_view sub, std::string_view a, std::string_view b) {
  return Errorf("{} argument {} may not be used with argument {}", sub, a, b);
}

// The same three rules for start-node and stop-node.
Status checkSelection(std::string_view sub, const std::vector<std::string>& ids, Role role, bool all) {
  // At most one of IDs, role and all may be set. Choosing none of them passes, and the command is
  // then run without a selection.
  if (!ids.empty() && all) return Fail(notWith(sub, "--dravin-id", "--all"));
  if (!ids.empty() && role != Role::Unspecified) return Fail(notWith(sub, "--dravin-id", "--role"));
  if (role != Role::Unspecified && all) return Fail(notWith(sub, "--role", "--all"));
  return Ok();
}

}  // namespace

Result<std::string> Client::CreateNode(const Context& ctx, const CreateNodeArgs& a) const {
  ArgList l("create-node");
  l.Text("--auditlogsdir", a.AuditlogsDir)
      .Text("--base-install-dir", a.BaseInstallDir)
      .Text("--dravin-config", a.ConfigPath)
      .Text("--datadir", a.DataDir)
      .Switch("--no-start", a.NoStart)
      .Switch("--disable-auto-restart", a.DisableAutoRestart)
      .Text("--plancachedir", a.PlancacheDir)
      .Number("--port", a.Port)
      .Text("--tracelogsdir", a.TracelogsDir)
      .Text("--bind-address", a.BindAddress);
  // A given password, even an empty one, is sealed. Here upsert is true, so a host that has no
  // secure key yet gets one before its node is created.
  if (a.Password) {
    auto sealed = encryptPassword(ctx, *a.Password, /*upsert=*/true);
    if (!sealed) return Fail(sealed.error());
    l.Flag("--secure-password", *sealed);
  } else if (!a.NoStart && getAPIVersion(ctx) >= 4) {
    return Fail(Error("a Dravin root password must be specified if the node will be started"));
  }
  // Zero leaves the flag out; 30 is sent as "30s".
  if (a.Timeout != 0) l.Flag("--timeout", std::to_string(a.Timeout) + "s");
  auto rec = DecodeRecord<outputv1::CreateNode>(exec(ctx, l.Args()));
  if (!rec) return Fail(rec.error());
  return std::move(rec->DravinID);
}

Result<std::string> Client::RegisterNode(const Context& ctx, const RegisterNodeArgs& a) const {
  if (a.ConfigPath.empty()) return Fail(Error("register-node must be run with --dravin-config"));
  ArgList l("register-node");
  l.Flag("--dravin-config", a.ConfigPath)
      .Text("--auditlogsdir", a.AuditlogsDir)
      .Text("--datadir", a.DataDir)
      .Text("--plancachedir", a.PlancacheDir)
      .Text("--tracelogsdir", a.TracelogsDir)
      .Number("--port", a.Port)
      .Text("--pid-file", a.PidFile);
  // Unlike in CreateNode, an empty password simply means none, and registration goes on without
  // one. When there is one, the host's key is created if needed, as for a new node.
  if (!a.Password.empty()) {
    auto sealed = encryptPassword(ctx, a.Password, /*upsert=*/true);
    if (!sealed) return Fail(sealed.error());
    l.Flag("--secure-password", *sealed);
  }
  l.Switch("--force", a.Force);
  auto rec = DecodeRecord<outputv1::RegisterNode>(exec(ctx, l.Args()));
  if (!rec) return Fail(rec.error());
  return std::move(rec->DravinID);
}

Status Client::DeleteNode(const Context& ctx, const DeleteNodeArgs& a) const {
  if (!a.DravinIDs.empty() && a.All) return Fail(notWith("delete-node", "--dravin-id", "--all"));
  ArgList l("delete-node");
  l.IDs(a.DravinIDs).Switch("--all", a.All);
  if (a.Stop) {
    // From version 6 on, delete-node stops the nodes itself. Older versions, and a version that
    // could not be learned, need a separate stop-node run first with the same IDs or --all. If
    // that stop fails, nothing is deleted; if the later delete fails, the nodes have already been
    // stopped.
    if (getAPIVersion(ctx) >= 6) {
      l.Switch("--stop", true);
    } else if (Status st = StopNode(ctx, StopNodeArgs{.DravinIDs = a.DravinIDs, .All = a.All}); !st) {
      return st;
    }
  }
  auto out = exec(ctx, l.Args());
  if (!out) return Fail(out.error());
  return Ok();
}

Result<outputv1::DescribeNode> Client::DescribeNode(const Context& ctx, const DescribeNodeArgs& a) const {
  if (a.DravinID.empty()) return Fail(Error("describe-node requires a Dravin ID"));
  const auto& prop = a.PropertyWrapper;
  ArgList l("describe-node");
  l.Flag("--dravin-id", a.DravinID);
  // These two properties need version 5 and are sent in the wrapper's full text form, while the
  // others send just their name. With no property the flag is left out and the version is not
  // asked.
  if (prop.Name == Property::Config || prop.Name == Property::Variables) {
    if (getAPIVersion(ctx) < 5) {
      return Fail(Errorf(
          "The '{}' property only exists for newer versions of dravinctl. Upgrade the dravin-server package in "
          "order to use this flag.",
          prop.Name.String()));
    }
    l.Flag("--property", prop.String());
  } else if (prop.Name != Property::Unspecified) {
    l.Flag("--property", prop.Name.String());
  }
  auto rec = DecodeRecord<outputv1::DescribeNode>(exec(ctx, l.Args()));
  if (!rec) return Fail(rec.error());
  // The answer does not carry which property was requested, so it is noted here for whoever reads
  // the record; it holds Unspecified when none was.
  rec->Only = prop;
  return rec;
}

Result<std::vector<outputv1::Node>> Client::ListNodes(const Context& ctx, const std::optional<ListNodesArgs>& a) const {
  ArgList l("list-nodes");
  // No arguments at all and arguments whose role and state are Unspecified both send neither of
  // those two filters.
  if (a) {
    if (a->Role != Role::Unspecified) l.Flag("--role", a->Role.String());
    if (a->ProcessState != dravin::process_state::ProcessState::Unspecified) {
      l.Flag("--process-state", a->ProcessState.String());
    }
    l.Number("--availability-group", a->AvailabilityGroup);
  }
  auto rec = DecodeRecord<outputv1::ListNodes>(exec(ctx, l.Args()));
  if (!rec) return Fail(rec.error());
  return std::move(rec->Nodes);
}

Status Client::RestartNode(const Context& ctx, const RestartNodeArgs& a) const {
  // Only IDs together with --all are refused; restart takes no role, so the three-way check of
  // start and stop is not used.
  if (!a.DravinIDs.empty() && a.All) return Fail(notWith("restart-node", "--dravin-id", "--all"));
  ArgList l("restart-node");
  l.IDs(a.DravinIDs).Switch("--all", a.All).Switch("--disable-auto-restart", a.DisableAutoRestart);
  auto out = exec(ctx, l.Args());
  if (!out) return Fail(out.error());
  return Ok();
}

Status Client::StartNode(const Context& ctx, const StartNodeArgs& a) const {
  // Conflicts are caught before the command is built, so a rejected selection never reaches the
  // host.
  if (Status st = checkSelection("start-node", a.DravinIDs, a.Role, a.All); !st) return st;
  ArgList l("start-node");
  l.IDs(a.DravinIDs);
  if (a.Role != Role::Unspecified) l.Flag("--role", a.Role.String());
  l.Switch("--all", a.All).Switch("--disable-auto-restart", a.DisableAutoRestart);
  auto out = exec(ctx, l.Args());
  if (!out) return Fail(out.error());
  return Ok();
}

Status Client::StopNode(const Context& ctx, const StopNodeArgs& a) const {
  // DeleteNode also comes through here for older dravinctl versions, so a change to these rules
  // affects deletion as well.
  if (Status st = checkSelection("stop-node", a.DravinIDs, a.Role, a.All); !st) return st;
  ArgList l("stop-node");
  l.IDs(a.DravinIDs);
  if (a.Role != Role::Unspecified) l.Flag("--role", a.Role.String());
  l.Switch("--all", a.All);
  auto out = exec(ctx, l.Args());
  if (!out) return Fail(out.error());
  return Ok();
}

Status Client::UpdateConfig(const Context& ctx, const UpdateConfigArgs& a) const {
  if (!a.DravinIDs.empty() && a.All) return Fail(notWith("update-config", "--dravin-id", "--all"));
  // Exactly one of a value and a reset must be given: both together fail here, neither fails on
  // the next check. An empty string therefore cannot be set as a value; it reads as "no value
  // given".
  if (a.Reset && !a.Value.empty()) return Fail(notWith("update-config", "--reset", "--value"));
  if (!a.Reset && a.Value.empty()) return Fail(Error("specify --value or --reset"));
  if (a.Key.empty()) return Fail(Error("must be run with --key"));
  ArgList l("update-config");
  l.IDs(a.DravinIDs)
      .Switch("--all", a.All)
      .Flag("--key", a.Key)
      .Text("--value", a.Value)
      .Switch("--set-global", a.Global)
      .Switch("--reset", a.Reset);
  auto out = exec(ctx, l.Args());
  if (!out) return Fail(out.error());
  return Ok();
}

Result<std::string> Client::PrintSecureNodePassword(const Context& ctx, const PrintSecureNodePasswordArgs& a) const {
  if (a.DravinID.empty()) return Fail(Error("print-secure-node-password requires a Dravin ID"));
  // The cipher text is returned still sealed; no key is fetched here.
  auto out = exec(ctx, ArgList("print-secure-node-password").Flag("--dravin-id", a.DravinID).Args());
  if (!out) return Fail(out.error());
  outputv1::SecureNodePassword rec;
  if (Status st = rec.UnmarshalJSON(*out); !st) return Fail(st.error());
  return std::move(rec.CipherText);
}

Result<outputv1::Query> Client::Query(const Context& ctx, const QueryArgs& a) const {
  if (a.DravinID.empty()) return Fail(Error("query requires a Dravin ID"));
  if (a.SQL.empty()) return Fail(Error("query must be run with --sql"));
  ArgList l("query");
  l.Flag("--dravin-id", a.DravinID).Flag("--sql", a.SQL);
  // A zero timeout leaves the flag out; 1,500 ms is sent as 1.5s.
  if (a.RowTimeout.count() != 0) l.Flag("--row-timeout", FormatDuration(a.RowTimeout));
  // Strict mode is on unless the caller disables it, but is sent only from version 11 up. On older
  // versions the query runs without it and no error is raised. Disabling it also saves the version
  // query.
  if (!a.DisableStrictMode && getAPIVersion(ctx) > 10) l.Switch("--strict-mode", true);
  return DecodeRecord<outputv1::Query>(exec(ctx, l.Args()));
}

}  // namespace rigkit::dravinctl::client
