// The tar install database's file operations on the management host.
#pragma once

#include <memory>

#include "rigkit/system/connection/connection.h"
#include "rigkit/system/pkg/tar/package_db.h"
#include "util/commander/commander.h"
#include "util/file_system.h"

namespace rigkit::system {

// Runs the operations directly on a util::FileSystem in this process. Only Lock passes the context
// on; the other calls ignore it, so cancelling the context does not interrupt them.
class LocalContextFs final : public pkg::tar::ContextFs {
 public:
  // Shares ownership of the file system, which must not be null because each method dereferences
  // it unchecked.
  explicit LocalContextFs(std::shared_ptr<util::FileSystem> fs) : fs_(std::move(fs)) {}
  Result<bool> Exists(const Context&, const std::string& path) override { return fs_->Exists(path); }
  Status MkdirAll(const Context&, const std::string& path, unsigned mode) override {
    // The interface takes a plain unsigned mode, while the file system wants the platform's
    // mode_t, hence the cast here and in the other methods.
    return fs_->MkdirAll(path, static_cast<mode_t>(mode));
  }
  Result<std::string> ReadFile(const Context&, const std::string& path) override { return fs_->ReadFile(path); }
  Status WriteFile(const Context&, const std::string& path, const std::string& data, unsigned mode) override {
    return fs_->WriteFile(path, data, static_cast<mode_t>(mode));
  }
  Status Remove(const Context&, const std::string& path) override { return fs_->Remove(path); }
  Status Rename(const Context&, const std::string& from, const std::string& to) override {
    return fs_->Rename(from, to);
  }
  // Passes the raw file system by reference, so this object, or another owner, has to keep it
  // alive during the call.
  Result<util::HeldLockPtr> Lock(const Context& ctx, const std::string& path, unsigned mode) override {
    return connection::LockLocalFile(ctx, *fs_, path, static_cast<mode_t>(mode));
  }

 private:
  std::shared_ptr<util::FileSystem> fs_;
};

}  // namespace rigkit::system

namespace rigkit::system {

// The same operations run as shell tools through a host's command runner,
// for hosts reached over SSH.
class RunnerContextFs final : public pkg::tar::ContextFs {
 public:
  // Takes the runner by value and keeps it, so the caller need not hold on to its own.
  explicit RunnerContextFs(util::commander::Commander runner) : runner_(std::move(runner)) {}
  // False is returned only when the host answered "no"; a command that could not run or was cut
  // short comes back as an error.
  Result<bool> Exists(const Context& ctx, const std::string& path) override;
  Status MkdirAll(const Context& ctx, const std::string& path, unsigned mode) override;
  Result<std::string> ReadFile(const Context& ctx, const std::string& path) override;
  // The data goes to the tool's standard input and not into its arguments, so its size is not
  // bound by the command-line limit.
  Status WriteFile(const Context& ctx, const std::string& path, const std::string& data, unsigned mode) override;
  Status Remove(const Context& ctx, const std::string& path) override;
  Status Rename(const Context& ctx, const std::string& from, const std::string& to) override;
  // Held by a shell the runner starts on the host.
  Result<util::HeldLockPtr> Lock(const Context& ctx, const std::string& path, unsigned mode) override;

 private:
  util::commander::Commander runner_;
};

// The same operations through a host connection's own file operations, so
// that a remote host's files are read and written there, with the
// connection's rights.
class ConnectionContextFs final : public pkg::tar::ContextFs {
 public:
  // Takes sole ownership of the connection's file operations, which makes this adapter impossible
  // to copy. The pointer must not be null.
  explicit ConnectionContextFs(std::unique_ptr<connection::Fs> fs) : fs_(std::move(fs)) {}
  Result<bool> Exists(const Context& ctx, const std::string& path) override { return fs_->Exists(ctx, path); }
  Status MkdirAll(const Context& ctx, const std::string& path, unsigned mode) override {
    return fs_->MkdirAll(ctx, path, static_cast<mode_t>(mode));
  }
  Result<std::string> ReadFile(const Context& ctx, const std::string& path) override {
    return fs_->ReadFile(ctx, path);
  }
  Status WriteFile(const Context& ctx, const std::string& path, const std::string& data, unsigned mode) override {
    return fs_->WriteFile(ctx, path, data, static_cast<mode_t>(mode));
  }
  Status Remove(const Context& ctx, const std::string& path) override { return fs_->Remove(ctx, path); }
  Status Rename(const Context& ctx, const std::string& from, const std::string& to) override {
    return fs_->Rename(ctx, from, to);
  }
  // The lock is taken by the connection's own Lock, unlike RunnerContextFs, which goes through
  // LockOnHost with an empty identity.
  Result<util::HeldLockPtr> Lock(const Context& ctx, const std::string& path, unsigned mode) override {
    return fs_->Lock(ctx, path, static_cast<mode_t>(mode));
  }

 private:
  // Destroyed together with this adapter.
  std::unique_ptr<connection::Fs> fs_;
};

}  // namespace rigkit::system
