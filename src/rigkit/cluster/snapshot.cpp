/*
 * Finds out which nodes the registered hosts hold and remembers the answer for the run. Hints from
 * the saved file (node ID to hostname) only influence the order in which hosts are asked; nodes
 * handed to callers come from listings that updateSessionCache merged into the session cache.
 * Lookups try that cache first and otherwise call scanHosts, which lists hosts in parallel threads
 * while the calling thread alone merges their reports. A host's listing or, from a scan, its
 * failure is reused until AddNode or ClearCache drops it. SaveToDisk writes listings and remaining
 * hints for the next run.
 */
#include "rigkit/cluster/snapshot.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "io/api.h"
#include "util/fatal.h"

namespace rigkit::cluster {

namespace {

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string Node::String() const {
  return fmt::format("{}:{} ({})", Host ? Host->Hostname() : "", Port, DravinID.substr(0, 10));
}

// parallelism is raised to at least 1: with no worker started, scanHosts would wait for a report
// forever.
Snapshot::Snapshot(std::shared_ptr<io::API> io, std::shared_ptr<config::connection_manager::ConnectionManager> cm,
                   system::HostList hosts, int parallelism, NodeLister lister)
    : io_(std::move(io)),
      cm_(std::move(cm)),
      hosts_(std::move(hosts)),
      parallelism_(parallelism < 1 ? 1 : parallelism),
      lister_(std::move(lister)) {}

void Snapshot::LoadHints(const SnapshotFileV1& file) {
  for (const auto& rec : file.Nodes) {
    int matches = 0;
    for (const auto& h : hosts_) {
      if (h->Hostname() == rec.Hostname) ++matches;
    }
    // A hostname that no registered host or more than one carries cannot point at a single host,
    // so its hint is dropped.
    if (matches == 1) hostHint_[rec.DravinID] = rec.Hostname;
  }
  // A master hint needs its node's host hint, since updateSessionCache finds the old master's host
  // through it. An ID without one is logged and dropped.
  if (!file.MasterID.empty() && !hostHint_.contains(file.MasterID)) {
    io_->Logf("MasterID={} not found in cluster snapshot", file.MasterID);
    masterHint_.clear();
  } else {
    masterHint_ = file.MasterID;
  }
}

void Snapshot::AddNode(const std::string& dravinID, const std::string& hostname) {
  hostHint_[dravinID] = hostname;
  system::HostPtr only;
  int matches = 0;
  for (const auto& h : hosts_) {
    if (h->Hostname() == hostname) {
      only = h;
      ++matches;
    }
  }
  if (matches == 1) {
    // The last listing predates the new node, so a host its name identifies is asked again at the
    // next scan; an earlier failure is forgotten too.
    fetched_.erase(only);
    failed_.erase(only);
  }
}

void Snapshot::ClearCache() {
  sessionCache_.clear();
  hostMap_.clear();
  fetched_.clear();
  failed_.clear();
}

void Snapshot::DeleteNode(const std::string& dravinID) {
  sessionCache_.erase(dravinID);
  hostHint_.erase(dravinID);
  if (masterHint_ == dravinID) masterHint_.clear();
  // Listed hosts are served again from their last listing; without this the
  // deleted node would come back at the next scan of the run.
  for (auto& [host, records] : hostMap_) {
    std::erase_if(records, [&](const Node& n) { return n.DravinID == dravinID; });
  }
}

// Ignores letter case, while matchPrefix compares exactly. An empty prefix keeps every node.
Result<std::vector<Node>> Snapshot::FilterByDravinIDPrefix(const std::vector<Node>& nodes, const std::string& prefix) {
  std::vector<Node> out;
  const std::string p = lower(prefix);
  for (const auto& n : nodes) {
    if (startsWith(lower(n.DravinID), p)) out.push_back(n);
  }
  return out;
}

void Snapshot::updateSessionCache(const system::HostPtr& host, const std::vector<Node>& records) {
  // This must come before the host's hints are erased, as the old master's host is looked up in
  // them. If the host still has the master, the loop below sets the hint again.
  if (!masterHint_.empty()) {
    auto it = hostHint_.find(masterHint_);
    if (it != hostHint_.end() && it->second == host->Hostname()) masterHint_.clear();
  }
  std::erase_if(hostHint_, [&](const auto& kv) { return kv.second == host->Hostname(); });
  fetched_.insert(host);
  hostMap_[host] = records;
  for (const auto& rec : records) {
    auto it = sessionCache_.find(rec.DravinID);
    // If two hosts report the same node, the one with the greater ID keeps it, so the result does
    // not depend on which report arrives first.
    if (it == sessionCache_.end() || it->second.Host->ID() < host->ID()) {
      Node n = rec;
      n.Host = host;
      sessionCache_[rec.DravinID] = std::move(n);
    }
    if (rec.Role == dravin::role::Role::Master) masterHint_ = rec.DravinID;
  }
}

// Orders the hosts for a scan and keeps that order in hosts_. Local hosts come first, then the
// host hinted for the prefix, then the rest by name: with c local and a hint for b, the hosts a,
// b, c are asked as c, b, a.
system::HostList Snapshot::hostsByDravinID(const std::string& idHint) {
  std::string hintHost;
  if (!idHint.empty()) {
    for (const auto& [id, hostname] : hostHint_) {
      if (startsWith(id, idHint)) hintHost = hostname;
    }
  }
  system::HostList sorted = hosts_;
  std::stable_sort(sorted.begin(), sorted.end(), [&](const system::HostPtr& a, const system::HostPtr& b) {
    if (a->IsLocal() != b->IsLocal()) return a->IsLocal();
    bool ah = !hintHost.empty() && a->Hostname() == hintHost;
    bool bh = !hintHost.empty() && b->Hostname() == hintHost;
    if (ah != bh) return ah;
    return a->Hostname() < b->Hostname();
  });
  hosts_ = sorted;
  return sorted;
}

// Lists the hosts that have no result yet and returns the failures of all given hosts, old and
// new. Workers claim queue entries and post reports; the calling thread merges each one and lets
// stop decide whether to go on. stop sees fresh listings only, not stored ones, so the lookups
// also search the session cache themselves.
std::vector<Snapshot::Failure> Snapshot::scanHosts(const Context& ctx, const system::HostList& hosts,
                                                   const Predicate& stop) {
  std::vector<system::HostPtr> queue;
  std::vector<Failure> failures;
  for (const auto& h : hosts) {
    if (auto f = failed_.find(h); f != failed_.end()) {
      failures.push_back(Failure{h, f->second});
    } else if (fetched_.contains(h)) {
      // Merging the stored listing again restores what a caller cleared before the scan, such as
      // the master hint in ListNodesAllHosts.
      updateSessionCache(h, hostMap_[h]);
    } else {
      queue.push_back(h);
    }
  }
  if (queue.empty()) return failures;

  struct Report {
    system::HostPtr host;
    Result<std::vector<Node>> records;
    size_t seq = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Report> reports;
  std::atomic<size_t> next{0};
  std::atomic<bool> cancelled{false};
  size_t started = 0, finished = 0, consumed = 0;

  // Workers take units in queue order; no unit starts after the stop signal
  // or the end of the context. Reports are merged by this task only.
  std::vector<std::thread> threads;
  const size_t workers = std::min(queue.size(), static_cast<size_t>(parallelism_));
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (true) {
        size_t i;
        {
          // Claiming a unit and counting it as started happen under one lock; otherwise the
          // merging loop could see finished == started while a claimed host is not yet counted,
          // and end early.
          std::lock_guard lock(mu);
          if (cancelled || ctx.Done() || next >= queue.size()) {
            // The end of the context does not notify cv by itself, so a leaving worker wakes the
            // merging loop to check whether all is done.
            cv.notify_all();
            return;
          }
          i = next++;
          ++started;
        }
        auto records = lister_(ctx, queue[i]);
        // Like a send on an unbuffered channel: the worker takes no new unit
        // before its report was merged, so a lookup that found its node
        // starts nothing more.
        std::unique_lock lock(mu);
        size_t seq = finished++;
        reports.push_back(Report{queue[i], std::move(records), seq});
        cv.notify_all();
        // Reports are merged in the order of seq, so consumed passes seq exactly when this one is
        // merged: the first report, seq 0, is released at consumed 1.
        cv.wait(lock, [&] { return consumed > seq; });
      }
    });
  }

  while (true) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      bool noMore = cancelled || ctx.Done() || next >= queue.size();
      return !reports.empty() || (noMore && finished == started);
    });
    if (reports.empty()) break;
    Report r = std::move(reports.front());
    reports.pop_front();
    lock.unlock();
    bool stopNow = false;
    if (r.records) {
      updateSessionCache(r.host, *r.records);
      stopNow = stop(r.host, *r.records);
    } else {
      // A failed host counts as listed with no nodes, but keeps the hints
      // that point at it: the next run still knows where its nodes were.
      fetched_.insert(r.host);
      hostMap_[r.host] = {};
      failed_.insert_or_assign(r.host, r.records.error());
      failures.push_back(Failure{r.host, r.records.error()});
    }
    {
      std::lock_guard l(mu);
      // cancelled is set before the report counts as consumed, under the same lock, so the
      // released worker sees it before claiming another host. Listings already under way still
      // finish and are merged.
      if (stopNow) cancelled = true;
      ++consumed;
    }
    cv.notify_all();
  }
  // The workers hold references to this function's locals, so they must end before it returns;
  // afterwards next can be read without the lock.
  for (auto& t : threads) t.join();
  // Hosts the end of the context kept from starting are not hosts without
  // nodes: a caller acting on the listing (stopping every node, reporting
  // the cluster) would take part of the cluster for all of it. They stay
  // unlisted, so a later scan under a live context asks them. A stop of the
  // scan's own predicate found what it sought; the rest was skipped on
  // purpose.
  if (!cancelled && next < queue.size()) {
    Status why = ctx.Err();
    Error err = why ? ErrCanceled : why.error();
    for (size_t i = next; i < queue.size(); ++i) failures.push_back(Failure{queue[i], err});
  }
  // Hosts connect and list at the same time, so reports arrive in an order
  // that changes from run to run; messages list failed hosts in scan order.
  std::map<const system::Host*, size_t> position;
  for (size_t i = 0; i < hosts.size(); ++i) position.emplace(hosts[i].get(), i);
  std::stable_sort(failures.begin(), failures.end(), [&](const Failure& a, const Failure& b) {
    return position[a.host.get()] < position[b.host.get()];
  });
  return failures;
}

std::vector<Node> Snapshot::sessionNodes() const {
  std::vector<Node> out;
  out.reserve(sessionCache_.size());
  for (const auto& [id, n] : sessionCache_) out.push_back(n);
  return out;
}

Status Snapshot::joinFailures(const std::vector<Failure>& failures) const {
  if (failures.empty()) return Ok();
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += "\n";
    text += fmt::format("failed to list nodes on host {}: {}", f.host->Hostname(), f.error.What());
  }
  return Fail(Error(text));
}

std::pair<std::vector<Node>, Status> Snapshot::ListNodesAllHosts(const Context& ctx) {
  hostHint_.clear();
  masterHint_.clear();
  auto failures = scanHosts(ctx, hostsByDravinID(""), [](auto&, auto&) { return false; });
  return {sessionNodes(), joinFailures(failures)};
}

std::pair<std::vector<Node>, Status> Snapshot::ListNodesOnHosts(const Context& ctx, const system::HostList& hosts) {
  auto failures = scanHosts(ctx, hosts, [](auto&, auto&) { return false; });
  return {sessionNodes(), joinFailures(failures)};
}

// Asks the host in the calling thread. A failure here is returned but not stored in failed_, so
// the next call tries again; a failure stored by a scan is returned without asking.
Result<std::vector<Node>> Snapshot::ListNodesOnHost(const Context& ctx, const system::HostPtr& host) {
  if (auto f = failed_.find(host); f != failed_.end()) return Fail(f->second);
  if (!fetched_.contains(host)) {
    auto records = lister_(ctx, host);
    if (!records) return Fail(records.error());
    updateSessionCache(host, *records);
  }
  std::vector<Node> out;
  for (const auto& [id, n] : sessionCache_) {
    if (n.Host->ID() == host->ID()) out.push_back(n);
  }
  return out;
}

namespace {

RoleMap roleMapOf(const std::vector<Node>& nodes) {
  using dravin::role::Role;
  RoleMap m;
  for (auto r : {Role::Leaf, Role::Aggregator, Role::Master, Role::Unknown}) m[r];
  for (const auto& n : nodes) {
    // A node without a known role has no place in the map.
    auto it = m.find(static_cast<Role::Value>(n.Role));
    if (it == m.end()) continue;
    it->second[n.Host].push_back(n.DravinID);
  }
  return m;
}

}  // namespace

Result<RoleMap> Snapshot::GetRoleMap(const Context& ctx) {
  auto [nodes, st] = ListNodesAllHosts(ctx);
  // One failed host fails the whole request, so a map that lacks a host's nodes is not handed out.
  if (!st) return Fail(st.error());
  return roleMapOf(nodes);
}

Result<RoleMap> Snapshot::GetRoleMapOnHosts(const Context& ctx, const system::HostList& hosts) {
  auto [nodes, st] = ListNodesOnHosts(ctx, hosts);
  if (!st) return Fail(st.error());
  return roleMapOf(nodes);
}

Result<system::HostPtr> Snapshot::LookupHost(const std::string& hostname) {
  system::HostPtr found;
  for (const auto& h : hosts_) {
    if (h->Hostname() != hostname) continue;
    if (found) return Fail(Errorf("found multiple hosts with hostname {}", hostname));
    found = h;
  }
  if (!found) return Fail(Errorf("no host found with hostname {}", hostname));
  return found;
}

// Searches only the nodes known so far. No match is an empty optional rather than an error, so the
// caller can tell it from an ambiguous prefix and go on to scan.
Result<std::optional<Node>> Snapshot::matchPrefix(const std::string& prefix) const {
  const Node* match = nullptr;
  for (const auto& [id, n] : sessionCache_) {
    if (!startsWith(id, prefix)) continue;
    if (match != nullptr) {
      return Fail(Errorf("more than one Dravin node found with the given prefix: {}, {}", match->DravinID, id));
    }
    match = &n;
  }
  if (match == nullptr) return std::optional<Node>();
  return std::optional<Node>(*match);
}

Result<Node> Snapshot::LookupNodeByDravinID(const Context& ctx, const std::string& prefix) {
  if (prefix.empty()) return Fail(Error("Dravin ID required"));
  auto m = matchPrefix(prefix);
  if (!m) return Fail(m.error());
  if (*m) return **m;
  auto failures = scanHosts(ctx, hostsByDravinID(prefix), [&](const system::HostPtr&, const std::vector<Node>& rs) {
    return std::any_of(rs.begin(), rs.end(), [&](const Node& n) { return startsWith(n.DravinID, prefix); });
  });
  // Hosts already being listed when the scan stopped are merged too, so a second match may have
  // turned up; the prefix is then refused as ambiguous.
  m = matchPrefix(prefix);
  if (!m) return Fail(m.error());
  for (const auto& f : failures) io_->Logf("Error listing nodes on {} : {}", f.host->Hostname(), f.error.What());
  if (*m) return **m;
  return Fail(Error("no node found with given prefix"));
}

// A master already in the cache is returned without asking any host. Otherwise the scan stops at
// the first host that lists one, and the cache is searched again because the records given to the
// predicate carry no Host.
Result<Node> Snapshot::LookupNodeByMaster(const Context& ctx) {
  auto findMaster = [&]() -> std::optional<Node> {
    for (const auto& [id, n] : sessionCache_) {
      if (n.Role == dravin::role::Role::Master) return n;
    }
    return std::nullopt;
  };
  if (auto n = findMaster()) return *n;
  auto failures = scanHosts(ctx, hostsByDravinID(""), [](const system::HostPtr&, const std::vector<Node>& rs) {
    return std::any_of(rs.begin(), rs.end(), [](const Node& n) { return n.Role == dravin::role::Role::Master; });
  });
  for (const auto& f : failures) io_->Logf("Error listing nodes on {}: {}", f.host->Hostname(), f.error.What());
  if (auto n = findMaster()) return *n;
  return Fail(Error("no master aggregator found in this cluster"));
}

Result<system::HostPtr> Snapshot::LookupHostByMaster(const Context& ctx) {
  auto n = LookupNodeByMaster(ctx);
  if (!n) return Fail(n.error());
  return n->Host;
}

Result<system::HostPtr> Snapshot::LookupHostByNode(const Context& ctx, const std::string& prefix) {
  auto n = LookupNodeByDravinID(ctx, prefix);
  if (!n) return Fail(n.error());
  return n->Host;
}

Status Snapshot::SaveToDisk(util::FileSystem& fs, const std::string& path, const util::UserInfo& owner) {
  // Nodes listed in this run overwrite their hints, while the remaining hints stay, so a run that
  // asked one host does not forget where the other nodes are.
  for (const auto& [id, n] : sessionCache_) hostHint_[id] = n.Host->Hostname();
  SnapshotFileV1 file;
  file.MasterID = masterHint_;
  for (const auto& [id, hostname] : hostHint_) file.Nodes.push_back({id, hostname});  // map: sorted by ID
  if (auto st = SnapshotFile().SaveToDisk(fs, path, &owner, file); !st) {
    return Fail(Wrapf(st.error(), "failed to write node cache file {}", path));
  }
  return Ok();
}

std::shared_ptr<Snapshot> LoadSnapshotFromDiskWith(util::FileSystem& fs, const std::string& path,
                                                   std::shared_ptr<io::API> io,
                                                   std::shared_ptr<config::connection_manager::ConnectionManager> cm,
                                                   system::HostList hosts, int parallelism, NodeLister lister) {
  auto snap = std::make_shared<Snapshot>(io, std::move(cm), std::move(hosts), parallelism, std::move(lister));
  SnapshotFileV1 file;
  // A file that cannot be loaded is only logged; the empty record then gives no hints, and hosts
  // are asked local ones first, then by name. A loaded record of another type is fatal.
  if (auto loaded = SnapshotFile().LoadFromDisk(fs, path)) {
    auto* rec = util::RecordAs<SnapshotFileV1>(*loaded);
    if (rec == nullptr) util::Fatal("Unexpected version of node cache file");
    file = std::move(*rec);
  } else {
    io->Logf("Could not load cluster snapshot from {}: {}", path, loaded.error().What());
  }
  snap->LoadHints(file);
  return snap;
}

std::shared_ptr<Snapshot> LoadSnapshotFromDisk(util::FileSystem& fs, const std::string& path,
                                               std::shared_ptr<io::API> io,
                                               std::shared_ptr<config::connection_manager::ConnectionManager> cm,
                                               system::HostList hosts, int parallelism) {
  // The lister takes its own copies of io and cm, so it has to be built before both are moved away
  // in the call below.
  NodeLister lister = DefaultNodeLister(io, cm);
  return LoadSnapshotFromDiskWith(fs, path, std::move(io), std::move(cm), std::move(hosts), parallelism,
                                  std::move(lister));
}

}  // namespace rigkit::cluster
