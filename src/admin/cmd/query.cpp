/*
 * Runs one SQL statement on a node and outputs the rows as one record, by one of two routes. A
 * Dravin ID sends it through dravinctl, on the node's host or the given control host, after a
 * confirmation; a --host opens a SQL connection directly and gathers the rows here. The flag check
 * makes the routes exclusive, so the run step chooses by whether a host was given. Secrets found
 * in the statement are registered for masking before either route starts.
 */
#include "admin/cmd/query.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <stop_token>

#include "admin/cmd/helpers.h"
#include "dravin/sql/connectable_node.h"
#include "dravinctl/client/client.h"
#include "host_connector/host_connector.h"
#include "io/manager.h"
#include "io/secret_mask.h"
#include "rigkit/cluster/snapshot.h"
#include "util/dry_run.h"
#include "util/latch_timer.h"
#include "util/stream_result.h"
#include "util/time_text.h"

namespace rigkit::admin::cmd {

namespace {

// Used when the port is 0, which stands for not given.
constexpr int kDefaultSQLPort = 3306;

// Fires when either token fires; the callbacks live as long as this does.
class EitherStop {
 public:
  // A token that has already fired runs its callback inside this constructor, so the combined
  // token is then stopped from the start.
  EitherStop(std::stop_token a, std::stop_token b)
      : a_(std::move(a), Trigger{&source_}), b_(std::move(b), Trigger{&source_}) {}
  std::stop_token Token() const { return source_.get_token(); }

 private:
  struct Trigger {
    // Points into the EitherStop that owns the callback. std::stop_callback can be neither copied
    // nor moved, which keeps the object in place and the pointer valid.
    std::stop_source* s;
    void operator()() const { s->request_stop(); }
  };
  // Declared before the callbacks so that it is constructed first and destroyed last: a callback
  // may fire during its own construction or until its destructor is done.
  std::stop_source source_;
  std::stop_callback<Trigger> a_;
  std::stop_callback<Trigger> b_;
};

Status runQueryThroughDravinctl(config::Env& env, const QueryOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  const std::string& id = o.DravinID.ID();
  auto host = o.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, id) : env.Snapshot->LookupHost(o.CtlHost);
  if (!host) return Fail(host.error());
  // Connects before asking, so a host that cannot be reached is reported without a question being
  // put first.
  auto client = host_connector::ConnectPrivilegeClient(ctx, env, *host, Privilege::DravinctlGroup);
  if (!client) return Fail(client.error());
  if (Status st = env.Io->CommitChanges(queryCommitMessage((*host)->Hostname(), o.Query)); !st) {
    // A plain error: the refusal ends with exit code 1 and its text on
    // standard error, not as a printed record.
    return Fail(Error(st.error().What()));
  }
  (void)env.Io->Spin("Running 'dravinctl query'");
  auto result = client->Query(ctx, {.DravinID = id, .SQL = o.Query, .DisableStrictMode = !o.StrictMode});
  if (!result) {
    (void)env.Io->Fail(fmt::format("Failed to run the query on node: {}", id));
    return Fail(result.error());
  }
  (void)env.Io->Succeed("Successfully ran 'dravinctl query'");
  return env.Io->Output(*result);
}

}  // namespace

Status PflagDuration::Set(std::string_view text) {
  auto d = util::ParseDuration(text);
  if (!d) return Fail(d.error());
  value_ = *d;
  return Ok();
}

// Whole seconds print with s and anything else in nanoseconds, so no precision is lost: 1.5 hours
// gives 5400s, 1.5 seconds gives 1500000000ns.
std::string PflagDuration::String() const {
  auto ns = value_.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  return fmt::format("{}ns", ns);
}

// The order of the tests decides the message: an ID with both --host and --port is refused for the
// port. The options are not const because the last step may fill in the password, once the flags
// have passed.
Status CheckQueryFlags(QueryOptions& o) {
  const bool id = o.DravinID.IsSet(), host = !o.Host.empty();
  if (o.Query.empty()) return Fail(Error("query must be run with --sql"));
  if (!id && !host) return Fail(Error("query: --dravin-id or --host is required to run the query"));
  if (id && o.Port.Int() != 0) return Fail(Error("query: --dravin-id and --port cannot be specified together"));
  if (host && id) return Fail(Error("query: --dravin-id and --host cannot be specified together"));
  if (host && !o.CtlHost.empty()) return Fail(Error("query: --ctl-host cannot be used with --host"));
  return FillPasswordFromEnv(o.Password);
}

// An error, timeout or interrupt part-way through drops the rows already gathered; a record is
// returned only when the stream reaches its end.
Result<dravinctl::outputv1::Query> QuerySQL(config::Env& env, const QueryOptions& o) {
  const Context& ctx = env.BackgroundCtx;
  dravin::sql::ConnectionInfo info{
      .Host = o.Host,
      .Port = o.Port.Int() != 0 ? o.Port.Int() : kDefaultSQLPort,
      .User = o.User.empty() ? "root" : o.User,
      .Password = o.Password.Value(),
      .Ssl = false,
      .DisableStrictMode = !o.StrictMode,
  };
  // Registered before connecting, so that messages about the connection are covered too.
  if (!info.Password.empty()) env.Io->Hide({info.Password});
  dravin::sql::ConnectableNode node(info, *env.Io);
  auto db = node.Connect(ctx);
  if (!db) return Fail(db.error());
  auto rows = (*db)->Query(ctx, o.Query);
  if (!rows) return Fail(rows.error());
  dravinctl::outputv1::Query record;
  record.Columns = (*rows)->Columns();

  const auto timeout = o.RowTimeout.Value();
  // Limits the wait for a row, not the whole query, since each row restarts it. With 60s, 100 rows
  // arriving 50s apart take over 80 minutes and still pass. Connecting and starting the query come
  // earlier and are not covered.
  util::LatchTimer timer(timeout);
  util::RowStream stream = util::StreamResult(ctx, std::move(*rows), record.Columns);
  EitherStop stop(ctx.Token(), timer.C());
  while (true) {
    util::RowEvent ev = stream.Next(stop.Token());
    switch (ev.kind) {
      case util::RowEvent::Kind::kRow:
        record.Rows.push_back(std::move(ev.row));
        timer.Reset(timeout);
        break;
      case util::RowEvent::Kind::kEnd:
        return record;
      case util::RowEvent::Kind::kError:
        return Fail(Wrap(ev.error.value_or(Error("unknown error")), "could not process query results"));
      case util::RowEvent::Kind::kStopped:
        // A timeout and an interrupt both arrive as kStopped, so the context tells them apart; if
        // both fired, the interrupt is reported.
        if (ctx.Done()) return Fail(Wrap(ctx.Err().error(), "did not process all query results"));
        return Fail(Error("took too long to fetch query result row"));
    }
  }
}

std::string queryCommitMessage(const std::string& hostname, const std::string& sql) {
  // A statement may carry a password of its own (IDENTIFIED BY '...'),
  // which the plan does not repeat.
  return util::DryRunMessage(fmt::format("Rigkit will perform the following actions on host {}:", hostname),
                             util::outline::Outline(fmt::format("Run 'dravinctl query --sql {}'", io::MaskSecrets(sql))));
}

std::unique_ptr<rigkit::cmd::Command> Query(std::shared_ptr<config::Env> env) {
  auto cmd = NewCommand("query", "A convenience wrapper for executing arbitrary SQL queries on a node",
                        "A convenience wrapper for executing arbitrary SQL queries on a node\n\n"
                        "A cluster node is specified using the --dravin-id flag. This will use dravinctl to execute "
                        "the query.\n"
                        "A node may alternatively be specified using a combination of --host, --port, --user, and "
                        "--password.\n"
                        "This is not recommended because it can result in connecting to a node outside the cluster.\n\n"
                        "Examples:\n\n"
                        "    dravin-admin query --sql \"SELECT 1\" --dravin-id 0123456789\n\n"
                        "    dravin-admin query --sql \"SELECT 1\" --host db1.example.com --port 3306 --password "
                        "example-password\n");
  auto o = std::make_shared<QueryOptions>();
  AddCtlHostFlag(*cmd, o->CtlHost);
  AddValueFlag(*cmd, "--dravin-id", o->DravinID, "the Dravin ID of the node to query");
  cmd->App().add_option("--sql", o->Query, "the SQL query to run");
  AddValueFlag(*cmd, "--row-timeout", o->RowTimeout,
               "the maximum time to wait for each row of the query result, such as 30s, 10m or 1.5h (default 60s)");
  cmd->App().add_option("--host", o->Host, "The cluster-addressable hostname for the node.");
  // The empty default text keeps the 0 that stands for not given out of the help.
  AddValueFlag(*cmd, "--port", o->Port, "The cluster-addressable port for the node.")->default_str("");
  cmd->App().add_option("--user", o->User, "the SQL user for connecting to Dravin");
  AddValueFlag(*cmd, "-p,--password", o->Password, "the SQL password for connecting to Dravin");
  // An empty group name hides the flag from CLI11's help but leaves it usable.
  cmd->App()
      .add_flag("--strict-mode", o->StrictMode,
                "run query using a strict SQL environment, designed to be used for internal queries between "
                "dravin-rigkit and dravinctl")
      ->group("");
  cmd->PreRun = [o]() { return CheckQueryFlags(*o); };
  cmd->Run = [env, o]() -> Status {
    // A server's error quotes the statement from where it stopped reading,
    // a password without the words that make it one among it.
    env->Io->Hide(io::FindSecrets(o->Query));
    if (!o->Host.empty()) {
      auto record = QuerySQL(*env, *o);
      if (!record) return Fail(record.error());
      return env->Io->Output(*record);
    }
    return runQueryThroughDravinctl(*env, *o);
  };
  return cmd;
}

}  // namespace rigkit::admin::cmd
