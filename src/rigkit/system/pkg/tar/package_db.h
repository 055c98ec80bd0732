// The tar install database packages.hcl of a host with tar installations:
// which unpacked package directories exist, which one is current and which
// are half-way through an install or a removal.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/file_lock.h"
#include "util/hcl/hcl.h"
#include "util/versioned_file.h"

namespace rigkit::system::pkg::tar {

// The file operations the database needs; a host connection's Fs serves.
class ContextFs {
 public:
  virtual ~ContextFs() = default;
  [[nodiscard]] virtual Result<bool> Exists(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Status MkdirAll(const Context& ctx, const std::string& path, unsigned mode) = 0;
  [[nodiscard]] virtual Result<std::string> ReadFile(const Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual Status WriteFile(const Context& ctx, const std::string& path, const std::string& data,
                                         unsigned mode) = 0;
  [[nodiscard]] virtual Status Remove(const Context& ctx, const std::string& path) = 0;
  // Replaces `to` by `from` in one step.
  [[nodiscard]] virtual Status Rename(const Context& ctx, const std::string& from, const std::string& to) = 0;
  // An exclusive lock on the lock file `path`, waiting until it is free or
  // `ctx` ends; it excludes every other holder on the host, in other
  // processes and other connections too. A missing lock file is created
  // with mode `mode` (and its directory with 0755); a link or anything but
  // a regular file at the path is refused.
  [[nodiscard]] virtual Result<util::HeldLockPtr> Lock(const Context& ctx, const std::string& path,
                                                       unsigned mode) = 0;
};

// The lock file beside the database at `dbPath` that every change of it
// holds, and its mode: the database's own. Holding the lock needs only
// reading it, so whoever may change the database (another login user of
// the same install, the same host reached once under sudo) can take it.
std::string LockPathOf(const std::string& dbPath);
inline constexpr unsigned kDBFileMode = 0644;
inline constexpr unsigned kLockFileMode = kDBFileMode;

// Statuses the tar package manager writes.
inline constexpr std::string_view kStatusInstalling = "installing";
inline constexpr std::string_view kStatusDeleting = "deleting";

struct Package {
  std::string Path;
  bool Current = false;
  // Empty: installed and ready.
  std::string Status;

  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    using util::hcl::Omit;
    c.Attr("path", r.Path);
    c.Attr("current", r.Current, Omit::kIfEmpty);
    c.Attr("status", r.Status, Omit::kIfEmpty);
  }
  bool operator==(const Package&) const = default;
};

struct PackageFileV1 : util::HclRecord<PackageFileV1> {
  std::vector<Package> Packages;
  int VersionNumber() const override { return 1; }
  Status MigrateFrom(const util::Version&) override { return Ok(); }
  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    c.Blocks("package", r.Packages);
  }
};

// The versioned-file definition of packages.hcl.
const util::VersionedFile& PackageFile();

// Changes the entries of a transaction.
using ChangeFunc = std::function<Result<std::vector<Package>>(std::vector<Package>)>;

class PackageDB {
 public:
  PackageDB(ContextFs& fs, std::string dbPath) : fs_(&fs), dbPath_(std::move(dbPath)) {}

  // The entries in file order with resolved paths; none when the file is missing.
  [[nodiscard]] Result<std::vector<Package>> Read(const Context& ctx) const;
  // Reads, applies `change` and writes the result; nothing is written when
  // reading or the change fails. The file is replaced whole: a write that
  // stops half-way leaves the old file. The whole of it holds the lock file
  // beside the database, so that changes made at once by other processes
  // (other runs of the suite, other connections to the host) each see the
  // file the one before wrote; transactions of one database and its copies
  // also run one at a time.
  [[nodiscard]] Status Transaction(const Context& ctx, const ChangeFunc& change) const;
  // Marks the package current and every other one not.
  [[nodiscard]] Status SetCurrent(const Context& ctx, const std::string& path) const;
  // Marks the package ready (no status) and current, and every other one
  // not current, in one write; adds the package when it is not listed. The
  // same end as SetPackageStatus with no status, then SetCurrent.
  [[nodiscard]] Status SetReadyCurrent(const Context& ctx, const std::string& path) const;
  // Sets the package's status (a non-empty one clears its current mark);
  // adds the package when it is not listed.
  [[nodiscard]] Status SetPackageStatus(const Context& ctx, const std::string& path, const std::string& status) const;
  [[nodiscard]] Status Remove(const Context& ctx, const std::string& path) const;
  // The entry marked current.
  [[nodiscard]] Result<Package> Current(const Context& ctx) const;
  // The entry of the package; nothing when it is not listed.
  [[nodiscard]] Result<std::optional<Package>> GetPackage(const Context& ctx, const std::string& path) const;

  const std::string& Path() const { return dbPath_; }

  // Takes the lock file beside the database until the returned value is
  // dropped: meanwhile nothing else changes the file, and what this
  // database (or a copy of it) last read or wrote stands for it and is not
  // read again. For one install or removal on the host, whose reads would
  // otherwise each be a round trip to a remote host, and whose decisions
  // rest on what it read.
  [[nodiscard]] Result<std::shared_ptr<void>> Hold(const Context& ctx) const;
  // The same saving for reads only, without the lock: what was last read
  // stands for the file while the value lives. A transaction meanwhile
  // still takes the lock and reads the file afresh.
  [[nodiscard]] std::shared_ptr<void> HoldReads() const;

 private:
  struct Loaded {
    std::vector<Package> entries;
    int64_t storedVersion = 0;  // 0 when the file is missing, else at least 1
  };
  // The held state while there is one, else the file.
  [[nodiscard]] Result<Loaded> load(const Context& ctx) const;
  [[nodiscard]] Result<Loaded> loadFile(const Context& ctx) const;
  std::string resolvePath(std::string_view path) const;
  std::string relativePath(std::string_view path) const;

  ContextFs* fs_;
  std::string dbPath_;
  // Whether the file was there when last looked at (0 not known, 1 missing,
  // 2 there): a file seen missing is asked after before it is read, one
  // seen there is read at once, so each load is one round trip on a remote
  // host in the usual case.
  std::shared_ptr<std::atomic<int>> seen_ = std::make_shared<std::atomic<int>>(0);
  struct Held {
    std::mutex mu;
    int readers = 0;  // holds of reads only
    int lockers = 0;  // holds of the lock
    util::HeldLockPtr lock;
    std::optional<Loaded> last;
    // Taking the lock, one task at a time; transactions, one at a time.
    std::mutex taking;
    std::mutex transacting;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
  static void release(const std::shared_ptr<Held>& held, bool locker);
  void keep(const Loaded& loaded) const;
};

// Opens the database at `path`; reads nothing yet.
inline PackageDB NewPackageDB(ContextFs& fs, std::string path) { return PackageDB(fs, std::move(path)); }

}  // namespace rigkit::system::pkg::tar
