/*
 * Collects one archive per host, or takes ready archives from a directory in merge mode, and joins
 * them into a single report. Parallel units do the collecting and send their items through a
 * channel to one merging loop, which alone changes the index and the report directory. A host that
 * fails still contributes an archive holding its error. After the loop the host directories are
 * named by role, the index is written and the whole is packed, in that order, because each step
 * uses the one before. An interrupt abandons the report instead of leaving a partial one.
 */
#include "report/cmd/collect.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <fmt/ranges.h>

#include "io/manager.h"
#include "report/cmd/collect_local.h"
#include "report/cmd/noop.h"
#include "report/cmd/report_file.h"
#include "report/collectors/catalogue.h"
#include "report/driver/collect_distributed.h"
#include "report/driver/collect_local.h"
#include "report/driver/collector_env.h"
#include "report/schema/registry.h"
#include "report/schema/report_reader.h"
#include "report/schema/report_writer.h"
#include "report/schema/unpack.h"
#include "rigkit/cluster/snapshot.h"
#include "rigkit/system/dravinctl_config.h"
#include "rigkit/system/local_fs.h"
#include "util/channel.h"
#include "util/defer.h"
#include "util/parallel.h"
#include "util/path.h"
#include "util/pflag_cli11.h"

namespace rigkit::report::cmd {

namespace {

constexpr const char* kCollectShortHelp = "Build a diagnostics report for the cluster";

struct CollectOptions {
  std::unique_ptr<schema::Registry> Registry;
  util::PflagAbsPath OutputPath;
  std::vector<std::string> Hosts;
  std::string MergePath;
};

// One item of work, handed from its unit to the merging step.
struct collectReport {
  std::optional<Error> err;   // the collection failed
  std::optional<Error> cerr;  // even the error archive could not be built
  std::string reportPath;     // the item's archive; empty when none was made
  system::HostPtr host;       // none in merge mode
  std::string hostname;       // empty in merge mode until read from the archive
};

// This program's checksum, computed once per run and only when a remote
// host is selected. It is worked out in the background while the hosts
// connect: a host needs it only once its connection stands.
class SelfChecksum {
 public:
  explicit SelfChecksum(std::string path) { self_.Path = std::move(path); }
  ~SelfChecksum() { Join(); }
  SelfChecksum(const SelfChecksum&) = delete;
  SelfChecksum& operator=(const SelfChecksum&) = delete;

  // Only the first call starts the worker; later ones return at once. The thread gets its own
  // copies of the context and the commander, since it goes on after this call has returned. It
  // also uses this object, which is why the destructor joins it.
  void Start(const Context& ctx, util::commander::Commander exec) {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    worker_ = std::thread([this, ctx, exec = std::move(exec)] {
      // Computed before the lock is taken, so that Get and Join can use the mutex while the sum is
      // being worked out.
      auto sum = driver::LocalSHA256(ctx, exec, self_.Path);
      std::lock_guard lock(mu_);
      if (sum) {
        self_.SHA256 = *sum;
      } else {
        err_ = sum.error();
      }
      // Set under the same lock that a waiter holds while testing it, so the wake-up cannot fall
      // between its test and its sleep.
      done_ = true;
      cv_.notify_all();
    });
  }

  Result<driver::OwnExecutable> Get(const Context& ctx, const util::commander::Commander& exec) {
    // Makes Get work without an earlier Start; if the worker is already running or finished, this
    // does nothing.
    Start(ctx, exec);
    std::unique_lock lock(mu_);
    // The predicate lets a late caller through without waiting and sends a spurious wake-up back
    // to sleep.
    cv_.wait(lock, [&] { return done_; });
    // One outcome serves all callers: a failure is kept and given to each of them, not tried
    // again.
    if (err_) return Fail(*err_);
    return self_;
  }

  // Takes the thread out under the lock but joins it after the lock is released: the worker needs
  // the same mutex to store its result, and joining with it held would deadlock. A second call
  // finds an empty thread and does nothing, so run and the destructor can both call it.
  void Join() {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      t = std::move(worker_);
    }
    if (t.joinable()) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread worker_;
  bool started_ = false;
  bool done_ = false;
  driver::OwnExecutable self_;
  std::optional<Error> err_;
};

// The management host, collected in this process with the silent I/O.
Result<std::string> collectLocalHelperUnsafe(const Context& ctx, config::Env& env, const schema::Registry& registry,
                                             const system::HostPtr& host) {
  auto file = env.Fs->CreateTemp("", host->Hostname() + "--");
  if (!file) {
    env.Io->Logf("Could not make tempfile for local report: {}", file.error().What());
    return Fail(file.error());
  }
  std::string path = (*file)->Name();
  // Each return before the Cancel below removes the half-made archive. After Cancel the file
  // belongs to the caller, and run removes it once it has been merged.
  util::Defer removeOnFailure([&] { (void)env.Fs->Remove(path); });
  system::LocalContextFs cfs(env.Fs);
  auto [paths, st] = system::DravinctlConfig(ctx, cfs, env.Exec, *host);
  if (!st) return Fail(st.error());
  driver::Env denv = DriverEnv(env, &NoOpIO());
  // Both paths have to be in place before denv is used for the "generated by" text and for the
  // collection itself.
  denv.DravinctlPath = paths.BinaryPath;
  denv.DravinctlConfigPath = paths.ConfigPath;
  std::string generatedBy = MakeGeneratedByLocal(registry, path, denv, host->Hostname());
  auto writer = schema::ReportWriter::Create(**file, util::BaseName(path), generatedBy,
                                             std::chrono::system_clock::now(), env.Version);
  if (!writer) return Fail(writer.error());
  // The outcome is held back until the writer and then the file beneath it are closed, so both are
  // closed whether or not the collection succeeded.
  Status collected =
      driver::RunCollectLocal(ctx, denv, registry, collectors::CollectorIndex(), **writer, host->Hostname());
  (void)(*writer)->Close();
  (void)(*file)->Close();
  if (!collected) return Fail(collected.error());
  removeOnFailure.Cancel();
  return path;
}

Result<std::string> collectLocalHelper(const Context& ctx, config::Env& env, const schema::Registry& registry,
                                       const system::HostPtr& host) {
  // Turns an output error thrown during the local collection into an ordinary failed result. It
  // then takes the same path as a failed remote host, with an error archive, and does not leave
  // the unit as an exception. Other exceptions pass through. The detail goes to the debug log
  // only.
  try {
    return collectLocalHelperUnsafe(ctx, env, registry, host);
  } catch (const driver::OutputError& e) {
    env.Io->Debugf("Panic while collecting local report: {}", e.what());
    return Fail(Errorf("could not collect local report"));
  }
}

// An archive that records only why the host could not be collected.
Result<std::string> collectError(const Context& ctx, config::Env& env, const std::string& hostname, const Error& err) {
  auto file = env.Fs->CreateTemp("", hostname);
  if (!file) return Fail(Wrapf(file.error(), "failed to create report file for host {}", hostname));
  std::string path = (*file)->Name();
  util::Defer removeOnFailure([&] { (void)env.Fs->Remove(path); });
  // A collector made on the spot from the error is run like any other, so the archive has the
  // usual form and the merging loop needs no special case for a failed host.
  collectors::Collector c = collectors::CollectionErrors(err);
  driver::CollectorEnv cenv = driver::NewCollectorEnv(DriverEnv(env, env.Io.get()));
  collectors::Collected out = c.Collect(ctx, cenv, {});
  auto writer = schema::ReportWriter::Create(**file, util::BaseName(path), "one-off collector: " + c.ID,
                                             std::chrono::system_clock::now(), env.Version);
  if (!writer) return Fail(writer.error());
  // Output and error are each optional and are passed as null when absent.
  if (Status s = (*writer)->WriteCollector(hostname, c.ID, out.Output ? &*out.Output : nullptr,
                                           out.Err ? &*out.Err : nullptr);
      !s) {
    return Fail(Wrap(s.error(), "failed to write error to report"));
  }
  // The path is returned only after both closes have succeeded, the writer's before the file's.
  // Until then removeOnFailure still applies.
  if (Status s = (*writer)->Close(); !s) return Fail(Wrap(s.error(), "failed to close report writer"));
  if (Status s = (*file)->Close(); !s) return Fail(Wrap(s.error(), "failed to close report file"));
  removeOnFailure.Cancel();
  return path;
}

// Rebuilds a command line for the index from what was actually used, with one --host for each host
// even when none was named. Hosts a and b with the output r.tar.gz give "collect --host a --host
// b", then the registry's flags, then "--output-path r.tar.gz". In merge mode there are no hosts
// to list.
std::string makeGeneratedByDistributed(const schema::Registry& registry, const std::string& outputPath,
                                       const std::vector<system::HostPtr>& hosts) {
  std::vector<std::string> words{"collect"};
  for (const auto& h : hosts) {
    words.emplace_back("--host");
    words.push_back(h->Hostname());
  }
  for (auto& f : registry.Flags()) words.push_back(std::move(f));
  if (!outputPath.empty()) {
    words.emplace_back("--output-path");
    words.push_back(outputPath);
  }
  return fmt::format("{}", fmt::join(words, " "));
}

// Works as far as it can: a host whose nodes cannot be read, or whose directory cannot be renamed,
// keeps its plain name and the run goes on. Only the entries' values are changed, never the keys,
// so the loop over the map stays valid.
void renameWithRoles(config::Env& env, const std::string& reportDir, schema::ReportIndex& index) {
  auto reader = schema::NewReportReaderWithIndex(*env.Fs, reportDir, index);
  for (auto& [host, entry] : index.Hosts) {
    auto nodes = collectors::NodesReader(*reader, host);
    if (!nodes) {
      env.Io->Debugf("Unable to name host {} with its roles: {}", host, nodes.error().What());
      continue;
    }
    std::string dir = getHostDirWithRole(*nodes, host);
    // No role was found, so there is nothing to rename.
    if (dir == host) continue;
    if (Status s = env.Fs->Rename(util::JoinPath(reportDir, entry.Directory), util::JoinPath(reportDir, dir)); !s) {
      env.Io->Debugf("Unable to name host {} with its roles: {}", host, s.error().What());
      continue;
    }
    // Changed only after the rename succeeded, so that the index names the directory that is
    // really there.
    entry.Directory = dir;
  }
}

// Removes the run's directory. An rmdir can wait on the device (a file
// system mounted with online discard trims a directory's block as it goes,
// some milliseconds each), and a report holds dozens of directories per
// host: one after another those waits add up to most of a second at the end
// of the run. So the collectors' directories are removed side by side, then
// the host directories, then the rest.
void removeRunDir(util::FileSystem& fs, const std::string& tmp, const std::string& reportDir, int parallelism) {
  auto removeAll = [&](const std::vector<std::string>& paths) {
    // One path alone gains nothing from running in parallel; the final removal of the run's
    // directory takes it along.
    if (paths.size() < 2) return;
    std::vector<util::ParallelWorkUnit> units;
    for (const auto& p : paths) units.push_back([&fs, p](const Context&) { (void)fs.RemoveAll(p); });
    // Its own context: the removal runs after an interrupt as well.
    util::ParallelExecuteWithCancel(Context::Background(), parallelism, std::move(units)).Wait();
  };
  std::vector<std::string> hostDirs, collectorDirs;
  if (auto hosts = fs.ReadDir(reportDir)) {
    for (const auto& h : *hosts) {
      // Plain files such as index.json are listed here too; the test below only stops them from
      // being read as directories.
      hostDirs.push_back(util::JoinPath(reportDir, h.name));
      if (!h.IsDir()) continue;
      if (auto entries = fs.ReadDir(hostDirs.back())) {
        for (const auto& e : *entries) collectorDirs.push_back(util::JoinPath(hostDirs.back(), e.name));
      }
    }
  }
  // The inner directories go first, and each call waits for its units, so no host directory is
  // removed while its contents are still being removed by another unit.
  removeAll(collectorDirs);
  removeAll(hostDirs);
  (void)fs.RemoveAll(tmp);
}

// The hosts and the output file are settled before any collecting starts, so a wrong host name or
// an unusable path ends the run early. From the temporary directory on, the Defer objects clean up
// on each return, in the reverse order of their declaration.
Status run(config::Env& env, CollectOptions& o, SelfChecksum& self) {
  const Context& ctx = env.BackgroundCtx;
  io::Manager& io = *env.Io;
  util::FileSystem& fs = *env.Fs;
  const bool merge = !o.MergePath.empty();

  std::vector<collectReport> items;
  std::vector<system::HostPtr> hosts;
  if (merge) {
    auto entries = fs.ReadDir(o.MergePath);
    if (!entries) return Fail(entries.error());
    // Each entry of the directory is taken as an archive. The path is already set and the host
    // name is empty, and the later steps go by these two facts to tell a ready archive from a host
    // still to be collected.
    for (const auto& e : *entries) items.push_back({.reportPath = util::JoinPath(o.MergePath, e.name)});
  } else {
    if (!o.Hosts.empty()) {
      // One name that cannot be looked up fails the whole run; the others are not collected
      // without it. With no names given, the stored state supplies the hosts.
      for (const auto& name : o.Hosts) {
        auto h = env.Snapshot->LookupHost(name);
        if (!h) return Fail(h.error());
        hosts.push_back(*h);
      }
    } else {
      hosts = env.State->Read();
    }
    if (hosts.empty()) {
      return Fail(Errorf(
          "No hosts found.\n\nEither configure a cluster using dravin-rigkit-config or\nrun 'dravin-report "
          "collect-local' to collect data from the\ncurrent host.\n"));
    }
    for (const auto& h : hosts) items.push_back({.host = h, .hostname = h->Hostname()});
  }

  // Taken once, so the report's name and the timestamp in its index agree.
  util::TimePoint now = std::chrono::system_clock::now();
  std::string name = ReportName(now);
  std::string path = o.OutputPath.Path().empty() ? name + ".tar.gz" : o.OutputPath.Path();
  auto out = CreateOutputFile(fs, io, path);
  if (!out) return Fail(out.error());

  schema::ReportIndex index;
  index.GeneratedBy = makeGeneratedByDistributed(*o.Registry, path, hosts);
  index.Timestamp = now;
  index.RigkitVersion = env.Version;

  auto tmp = fs.MkdirTemp("", "dravin-report");
  if (!tmp) return Fail(tmp.error());
  std::string reportDir = util::JoinPath(*tmp, name);
  // Holds until run returns, so the directory is there for packing and is removed on success,
  // failure and interrupt alike.
  util::Defer removeTmp([&] { removeRunDir(fs, *tmp, reportDir, env.Parallelism); });
  if (Status s = fs.Mkdir(reportDir, 0755); !s) return s;

  // Registered before the worker can start, so no return leaves it running. If it was never
  // started, Join does nothing.
  util::Defer joinChecksum([&] { self.Join(); });
  // A run with local hosts only does not need the checksum. In merge mode the list is empty and
  // the test is false.
  if (std::any_of(hosts.begin(), hosts.end(), [](const system::HostPtr& h) { return !h->IsLocal(); })) {
    self.Start(ctx, env.Exec);
  }

  util::Channel<collectReport> queue;
  std::vector<util::ParallelWorkUnit> units;
  for (auto& item : items) {
    // Each unit owns a copy of its item, fills it in and moves it into the queue, which is why the
    // lambda is mutable. The options and the checksum are shared by reference and must outlive the
    // units.
    units.push_back([&env, &o, &self, queue, item](const Context& uctx) mutable {
      // In merge mode the archive is already there, and the unit only passes the item on.
      if (item.reportPath.empty()) {
        // A result has to hold something from the start; both branches below replace this one.
        Result<std::string> got = Fail(Error("unset"));
        if (item.host->IsLocal()) {
          got = collectLocalHelper(uctx, env, *o.Registry, item.host);
        } else {
          // The checksum is handed over as a function, so waiting for it is left to the moment the
          // collection asks for it and does not hold up the connection.
          got = driver::RunCollectDistributed(uctx, env, *o.Registry, item.host,
                                              [&] { return self.Get(uctx, env.Exec); });
        }
        if (got) {
          item.reportPath = *got;
        } else {
          // The error is kept for the message to the user and is also written into an archive, so
          // that the report itself shows why this host has no data. Only when that archive fails
          // as well is cerr set, and that fails the run.
          item.err = got.error();
          auto archive = collectError(uctx, env, item.hostname, got.error());
          if (archive) {
            item.reportPath = *archive;
          } else {
            item.cerr = archive.error();
          }
        }
      }
      // Sent for failed items too: the number received is later compared with the number of items.
      queue.Send(std::move(item));
    });
  }

  (void)io.Spin(fmt::format("Collecting report for {} hosts", hosts.size()));
  auto done = util::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units));

  // The merging step: the only code that touches the index, the report
  // directory and the output file.
  std::vector<std::string> toRemove;
  // Remembered and not returned at once, so that the loop still takes the remaining items and
  // their archives are removed. If several hosts set it, the last one received is reported.
  std::optional<Error> cerr;
  std::size_t received = 0;
  {
    // The enclosing block ends with the loop, so the collected archives are gone before the report
    // is packed, and both copies need not lie on disk until the end.
    util::Defer removeArchives([&] {
      for (const auto& p : toRemove) (void)fs.Remove(p);
    });
    while (auto item = queue.Receive(done.Token())) {
      ++received;
      std::string shown = merge ? util::BaseName(item->reportPath) : item->hostname;
      if (item->err) {
        (void)io.Fail(fmt::format("Failed to collect report for host {}", shown));
        io.Debugf("Error: {}", item->err->What());
      } else {
        (void)io.Succeed(fmt::format("Collected report for host {}", shown));
      }
      if (item->cerr) cerr = item->cerr;
      // Archives in merge mode are the user's own and stay where they are; the others were made
      // for this run. This line comes before each continue below, so an item that is skipped still
      // has its archive removed.
      if (!merge && !item->reportPath.empty()) toRemove.push_back(item->reportPath);
      // After an interrupt the report is abandoned; the items still coming
      // in are only taken so that their archives are removed.
      if (ctx.Done()) continue;
      // Only merge mode gets here without a name. If none can be read, that archive is left out
      // and the rest are merged.
      if (item->hostname.empty()) {
        auto h = schema::GetHostnameFromReport(fs, item->reportPath);
        if (h && !schema::IsPlainComponent(*h)) {
          // The name becomes a directory of the report.
          h = Fail(Errorf("host name \"{}\" is not one plain path component", *h));
        }
        if (!h) {
          (void)io.Fail(fmt::format("Failed to get hostname from report {}", item->reportPath));
          io.Debugf("Error: {}", h.error().What());
          continue;
        }
        item->hostname = *h;
      }
      // Collected hosts bring their names from the configuration and have not been tested yet. The
      // name is joined to the report directory, so it must stay a single level: "a/b" would make
      // two.
      if (!schema::IsPlainComponent(item->hostname)) {
        io.Logf("Could not unpack report for host {}: the name is not one plain path component", item->hostname);
        continue;
      }
      auto entry = schema::UnpackHostFromReport(fs, item->reportPath, item->hostname,
                                                util::JoinPath(reportDir, item->hostname));
      if (!entry) {
        io.Logf("Could not unpack report for host {}: {}", item->hostname, entry.error().What());
        continue;
      }
      // The directory is recorded relative to the report and may still get its role suffix later.
      // Entries are keyed by host name, so a second archive merged for the same host replaces the
      // first one's entry.
      entry->Directory = item->hostname;
      index.Hosts[item->hostname] = std::move(*entry);
    }
  }
  io.StopSpin();
  // A report cut short by an interrupt would pass for whole: the hosts still
  // running when it came deliver the errors it caused, and those that never
  // started deliver nothing. It is not written, and the output file goes.
  auto abandon = [&] { return driver::AbandonReport(ctx, fs, **out, path); };
  // Tested before the count and the stored error, because an interrupt can cause both, and it
  // should be reported as an interrupt.
  if (ctx.Done()) return abandon();
  if (auto st = util::AllReported(done, received, items.size()); !st) return st;
  if (cerr) return Fail(*cerr);

  // Needs the unpacked hosts, since the roles are read from the report directory, and must come
  // before the index is serialized, since it changes the directory names in it.
  renameWithRoles(env, reportDir, index);
  if (ctx.Done()) return abandon();

  nlohmann::ordered_json j = index;
  std::string indexPath = util::JoinPath(reportDir, "index.json");
  // Written into the report directory before packing, so that it becomes part of the archive.
  if (Status s = fs.WriteFile(indexPath, j.dump(2) + "\n", 0644); !s) {
    return Fail(Wrapf(s.error(), "could not write index file {}", indexPath));
  }
  if (ctx.Done()) return abandon();
  if (Status s = schema::PackReport(fs, reportDir, **out); !s) return s;
  // Packing can be overtaken by an interrupt, so the context is tested again before the result is
  // accepted.
  if (ctx.Done()) return abandon();
  // Closed before the path is announced: an error that shows only on closing fails the run.
  if (Status s = (*out)->Close(); !s) return s;
  Collect rec;
  rec.Path = path;
  return io.Output(rec);
}

}  // namespace

// Abbreviations appear once each, in the order in which the nodes first show them: two leaves and
// then a master on h1 give "h1-LEAF-MA". Without any usable role the host name comes back
// unchanged, which renameWithRoles takes as nothing to do.
std::string getHostDirWithRole(const collectors::NodesOutput& nodes, const std::string& hostname) {
  std::vector<std::string> abbrevs;
  for (const auto& n : nodes) {
    // A node without an ID, without a record or with an error has no role to rely on and is passed
    // over.
    if (n.DravinID.empty() || !n.Props || !n.Err.empty()) continue;
    std::string a;
    switch (n.Props->Role) {
      case dravin::role::Role::Master:
        a = "MA";
        break;
      case dravin::role::Role::Aggregator:
        a = "CA";
        break;
      case dravin::role::Role::Leaf:
        a = "LEAF";
        break;
      default:
        // Any other role leaves the abbreviation empty and adds nothing to the name.
        break;
    }
    if (!a.empty() && std::find(abbrevs.begin(), abbrevs.end(), a) == abbrevs.end()) abbrevs.push_back(a);
  }
  if (abbrevs.empty()) return hostname;
  return fmt::format("{}-{}", hostname, fmt::join(abbrevs, "-"));
}

std::unique_ptr<rigkit::cmd::Command> CollectCommand(std::shared_ptr<config::Env> env, std::string executablePath) {
  // The flag parser writes into this object and both callbacks read it later, so it is shared and
  // keeps its address after this function returns.
  auto o = std::make_shared<CollectOptions>();
  o->Registry = collectors::Registry(collectors::CollectorIndex());
  auto cmd = std::make_unique<rigkit::cmd::Command>("collect", kCollectShortHelp,
                                                    CollectLongHelp("collect", kCollectShortHelp, o->Registry->Help()));
  CLI::App& app = cmd->App();
  o->Registry->AddFlags(app);
  util::AddPflag(app, "-o,--output-path", o->OutputPath, "Write the report tarball to this file path");
  // With the comma as delimiter, "--host a,b" selects the same hosts as "--host a --host b".
  app.add_option("--host", o->Hosts, "Specify host(s) to collect from")->delimiter(',')->type_name("strings");
  app.add_option("--merge-path", o->MergePath, "The directory from which to merge reports. (ADVANCED)");

  // Creating the object computes nothing; the work begins when run starts it for a remote host.
  auto self = std::make_shared<SelfChecksum>(std::move(executablePath));
  cmd->PreRun = [env, o]() -> Status {
    if (Status s = o->Registry->ValidateFlags(*env->Io); !s) return s;
    // An output path that cannot be used is refused here, before any host is contacted.
    return CheckOutputPathFree(*env->Fs, o->OutputPath.Path());
  };
  cmd->Run = [env, o, self]() -> Status { return driver::EndOnOutputError([&] { return run(*env, *o, *self); }); };
  return cmd;
}

}  // namespace rigkit::report::cmd
