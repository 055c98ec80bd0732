/*
 * Keeps a host's list of unpacked packages in one file and changes it by read, edit and replace.
 * Reads go through load, which answers from a kept copy while a hold is alive and otherwise from
 * loadFile. The setters and Remove pass a small edit function to Transaction, which takes the
 * lock, loads, checks the edited list and swaps in a new file. Copies of a PackageDB share one
 * Held state, so their holds count together. Its mutexes are taken in the order transacting,
 * taking, mu; `mu` guards the counts, the lock and the kept entries, and is not held over calls to
 * the host.
 */
#include "rigkit/system/pkg/tar/package_db.h"

#include <chrono>
#include <map>

#include <fmt/core.h>

#include "util/atomic_file.h"
#include "util/file_system.h"
#include "util/path.h"
#include "util/signal_context.h"
#include "util/text.h"

namespace rigkit::system::pkg::tar {

namespace {

constexpr auto kTidyTimeout = std::chrono::seconds(30);

}  // namespace

// Built on the first call; C++ makes that initialisation happen once even when several threads
// arrive together.
const util::VersionedFile& PackageFile() {
  static const util::VersionedFile file =
      util::DefineVersionedFile({[] { return std::make_unique<PackageFileV1>(); }});
  return file;
}

// Entries in memory carry resolved paths, while the file holds them relative to the database's
// directory. loadFile converts one way and Transaction the other, so edits must compare against a
// resolved path.
std::string PackageDB::resolvePath(std::string_view path) const {
  return util::ResolvePath(util::DirName(dbPath_), path);
}

std::string PackageDB::relativePath(std::string_view path) const {
  return util::RelativePath(util::DirName(dbPath_), path);
}

std::string LockPathOf(const std::string& dbPath) { return util::LockPathFor(dbPath); }

// Ends one hold of either kind. The file lock goes with the last locker, but the kept entries stay
// until no reader is left either. It works on the shared state and not on a PackageDB, so a hold
// may outlive the object it came from.
void PackageDB::release(const std::shared_ptr<Held>& held, bool locker) {
  util::HeldLockPtr lock;
  {
    std::lock_guard guard(held->mu);
    --(locker ? held->lockers : held->readers);
    if (held->lockers == 0) lock = std::move(held->lock);
    if (held->lockers + held->readers == 0) held->last.reset();
  }
  // Dropped outside the mutex: on a remote host that is a round trip.
}

Result<std::shared_ptr<void>> PackageDB::Hold(const Context& ctx) const {
  // A second task waits here while the first takes the file lock, then finds `lockers` above 0 and
  // joins that hold instead of asking the host for a lock this database already has.
  std::lock_guard taking(held_->taking);
  {
    std::lock_guard guard(held_->mu);
    if (held_->lockers > 0) {
      ++held_->lockers;
      // The pointer is null and only its deleter matters, so success must be read from the Result
      // and not by testing the pointer.
      return std::shared_ptr<void>(nullptr, [held = held_](void*) { release(held, true); });
    }
  }
  auto lock = fs_->Lock(ctx, LockPathOf(dbPath_), kLockFileMode);
  if (!lock) return Fail(Wrapf(lock.error(), "failed to lock {}", dbPath_));
  std::lock_guard guard(held_->mu);
  // Counted only once the lock is there, so a failed attempt leaves no hold to release.
  held_->lock = std::move(*lock);
  ++held_->lockers;
  // What a hold of reads kept was read without the lock: the file is read
  // again under it.
  held_->last.reset();
  return std::shared_ptr<void>(nullptr, [held = held_](void*) { release(held, true); });
}

std::shared_ptr<void> PackageDB::HoldReads() const {
  {
    std::lock_guard guard(held_->mu);
    ++held_->readers;
  }
  return std::shared_ptr<void>(nullptr, [held = held_](void*) { release(held, false); });
}

void PackageDB::keep(const Loaded& loaded) const {
  std::lock_guard lock(held_->mu);
  // Without a hold no release would come to clear the copy, so it is not stored then.
  if (held_->lockers + held_->readers > 0) held_->last = loaded;
}

Result<PackageDB::Loaded> PackageDB::load(const Context& ctx) const {
  {
    std::lock_guard lock(held_->mu);
    if (held_->lockers + held_->readers > 0 && held_->last) return *held_->last;
  }
  // Runs without `mu`, so that other holds can start and end during a slow read. A failure is not
  // kept, and the next call tries again.
  auto loaded = loadFile(ctx);
  if (loaded) keep(*loaded);
  return loaded;
}

Result<PackageDB::Loaded> PackageDB::loadFile(const Context& ctx) const {
  if (seen_->load() == 1) {
    auto exists = fs_->Exists(ctx, dbPath_);
    if (!exists) return Fail(exists.error());
    // A missing file is an empty list with storedVersion 0, not an error.
    if (!*exists) return Loaded{};
  }
  // Whether the file exists is asked only when reading it failed: on a
  // remote host each question is a round trip.
  auto data = fs_->ReadFile(ctx, dbPath_);
  if (!data) {
    auto exists = fs_->Exists(ctx, dbPath_);
    if (!exists) return Fail(exists.error());
    if (!*exists) {
      seen_->store(1);
      return Loaded{};
    }
    // The file is there but could not be read, so the read's own error is the one reported.
    return Fail(data.error());
  }
  seen_->store(2);
  auto body = util::hcl::Parse(*data);
  if (!body) return Fail(Wrap(body.error(), "invalid HCL"));
  auto stored = util::VersionedFile::StoredVersion(*body);
  if (!stored) return Fail(Wrap(stored.error(), "invalid HCL"));
  auto record = PackageFile().Unmarshal(*data);
  if (!record) return Fail(record.error());
  const auto* file = util::RecordAs<PackageFileV1>(*record);

  std::vector<std::string> current;
  for (const auto& p : file->Packages) {
    if (p.Current) current.push_back(p.Path);
  }
  // Current relies on this when it returns the first marked entry. Edits must keep to it as well,
  // since a file with two marks fails to load.
  if (current.size() > 1) return Fail(Errorf("multiple packages marked current: {}", util::JoinStrings(current, ", ")));

  std::map<std::string, std::vector<std::string>> byResolved;
  std::vector<std::string> order;
  Loaded out{{}, *stored};
  out.entries.reserve(file->Packages.size());
  for (const auto& p : file->Packages) {
    std::string resolved = resolvePath(p.Path);
    auto& written = byResolved[resolved];
    // `written` is empty only at a path's first use, so `order` names each resolved path once and
    // in file order, which the sorted map would lose. Two entries that both resolve to R leave two
    // names under R and give one clash line.
    if (written.empty()) order.push_back(resolved);
    written.push_back(p.Path);
    out.entries.push_back(Package{resolved, p.Current, p.Status});
  }
  std::vector<std::string> clashes;
  for (const auto& r : order) {
    const auto& written = byResolved[r];
    if (written.size() > 1) clashes.push_back(fmt::format("multiple paths resolve to {}: {}", r, util::JoinStrings(written, ", ")));
  }
  if (!clashes.empty()) return Fail(Errorf("duplicate entries in package list:\n{}", util::JoinStrings(clashes, "\n")));
  return out;
}

Result<std::vector<Package>> PackageDB::Read(const Context& ctx) const {
  auto loaded = load(ctx);
  if (!loaded) return Fail(loaded.error());
  return std::move(loaded->entries);
}

Status PackageDB::Transaction(const Context& ctx, const ChangeFunc& change) const {
  // Stays locked while `change` runs, so a change function must not start another transaction on
  // this database or a copy of it: the mutex is not recursive.
  std::lock_guard transacting(held_->transacting);
  // Under the lock what is read is what the last writer wrote: from an
  // outer hold's keeping or from the file.
  auto hold = Hold(ctx);
  if (!hold) return Fail(hold.error());
  auto loaded = load(ctx);
  if (!loaded) return Fail(loaded.error());
  // What a newer program stored is read, but never replaced by the older
  // format.
  if (loaded->storedVersion > PackageFile().Newest()) {
    return Fail(Errorf("refusing to overwrite {}: it holds version {} of its format, newer than version {} "
                       "that this program writes",
                       dbPath_, loaded->storedVersion, PackageFile().Newest()));
  }
  // An error from `change` ends the transaction before anything is written; SetCurrent uses this
  // to refuse a path that is not listed.
  auto changed = change(std::move(loaded->entries));
  if (!changed) return Fail(changed.error());

  std::map<std::string, int> uses;
  std::vector<std::string> order;
  for (const auto& p : *changed) {
    // Counts a path and notes its first use in one step: a, b, a gives counts of 2 and 1, the
    // order a, b, and one clash line for a. loadFile would reject a file with such a list.
    if (uses[p.Path]++ == 0) order.push_back(p.Path);
  }
  std::vector<std::string> clashes;
  for (const auto& p : order) {
    if (uses[p] > 1) clashes.push_back(fmt::format("multiple packages using path {}", p));
  }
  if (!clashes.empty()) return Fail(Errorf("duplicate entries in package list:\n{}", util::JoinStrings(clashes, "\n")));

  PackageFileV1 file;
  file.Packages.reserve(changed->size());
  for (const auto& p : *changed) file.Packages.push_back(Package{relativePath(p.Path), p.Current, p.Status});
  auto bytes = PackageFile().Marshal(file);
  if (!bytes) return Fail(bytes.error());

  // A missing file may lack its directory too.
  if (loaded->storedVersion == 0) {
    if (auto st = fs_->MkdirAll(ctx, util::DirName(dbPath_), 0755); !st) return st;
  }
  auto tmp = util::TempPathBeside(dbPath_);
  if (!tmp) return Fail(tmp.error());
  auto written = fs_->WriteFile(ctx, *tmp, *bytes, kDBFileMode);
  // Runs only after a complete write, so a failed write never touches the database itself;
  // `written` carries the error of whichever step failed.
  if (written) written = fs_->Rename(ctx, *tmp, dbPath_);
  if (!written) {
    {
      // What the file holds now is not known.
      std::lock_guard lock(held_->mu);
      held_->last.reset();
    }
    // The write may have failed because an interrupt ended `ctx`: the
    // staged copy still goes, under a clean-up context that its time limit
    // or the next interrupt ends, or it stays beside the database on the
    // host for good. What stays is named, so the operator can remove it.
    auto [tidy, end] = util::CleanupContext(ctx, kTidyTimeout);
    auto removed = fs_->Remove(tidy, *tmp);
    end();
    // A staged copy that does not exist counts as removed, and the write's error is then returned
    // alone.
    if (!removed && !Is(removed.error(), util::ErrNotExist)) {
      return Fail(Wrapf(written.error(), "the staged copy {} was left beside the package list ({})", *tmp,
                        removed.error().What()));
    }
    return written;
  }
  seen_->store(2);
  // Keeps resolved paths, just as a load gives them, so an outer Hold goes on without reading the
  // file again. The version is no longer 0, so the next transaction under that hold does not take
  // the file for missing.
  keep(Loaded{std::move(*changed), PackageFile().Newest()});
  return Ok();
}

Status PackageDB::SetCurrent(const Context& ctx, const std::string& path) const {
  const std::string target = resolvePath(path);
  return Transaction(ctx, [&](std::vector<Package> entries) -> Result<std::vector<Package>> {
    bool found = false;
    for (auto& p : entries) {
      // Assigned for every entry, so marking the target unmarks the others in the same pass.
      p.Current = p.Path == target;
      found = found || p.Current;
    }
    if (!found) return Fail(Errorf("no package found with path {}", path));
    return entries;
  });
}

Status PackageDB::SetReadyCurrent(const Context& ctx, const std::string& path) const {
  const std::string target = resolvePath(path);
  return Transaction(ctx, [&](std::vector<Package> entries) -> Result<std::vector<Package>> {
    bool found = false;
    for (auto& p : entries) {
      p.Current = p.Path == target;
      if (p.Current) {
        p.Status.clear();
        found = true;
      }
    }
    // An unlisted package is added as ready and current here, where SetCurrent would fail.
    if (!found) entries.push_back(Package{target, true, ""});
    return entries;
  });
}

Status PackageDB::SetPackageStatus(const Context& ctx, const std::string& path, const std::string& status) const {
  const std::string target = resolvePath(path);
  return Transaction(ctx, [&](std::vector<Package> entries) -> Result<std::vector<Package>> {
    for (auto& p : entries) {
      if (p.Path != target) continue;
      p.Status = status;
      // A package with work still pending can't stay current. Clearing the status later does not
      // bring the mark back.
      if (!status.empty()) p.Current = false;
      return entries;
    }
    entries.push_back(Package{target, false, status});
    return entries;
  });
}

Status PackageDB::Remove(const Context& ctx, const std::string& path) const {
  const std::string target = resolvePath(path);
  return Transaction(ctx, [&](std::vector<Package> entries) -> Result<std::vector<Package>> {
    // An unlisted path is no error: the list is written back unchanged.
    std::erase_if(entries, [&](const Package& p) { return p.Path == target; });
    return entries;
  });
}

Result<Package> PackageDB::Current(const Context& ctx) const {
  auto entries = Read(ctx);
  if (!entries) return Fail(entries.error());
  for (const auto& p : *entries) {
    if (p.Current) return p;
  }
  return Fail(Error("no package marked current"));
}

Result<std::optional<Package>> PackageDB::GetPackage(const Context& ctx, const std::string& path) const {
  const std::string target = resolvePath(path);
  auto entries = Read(ctx);
  if (!entries) return Fail(entries.error());
  for (const auto& p : *entries) {
    if (p.Path == target) return std::optional<Package>(p);
  }
  // Not being listed is a success with an empty optional, so callers can tell it from a failed
  // read.
  return std::optional<Package>();
}

}  // namespace rigkit::system::pkg::tar
