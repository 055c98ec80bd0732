// The tar install database's file operations on the management host.
#pragma once

#include <memory>

#include "rigkit/system/pkg/tar/package_db.h"
#include "util/commander/commander.h"
#include "util/file_system.h"

namespace rigkit::system {

class LocalContextFs final : public pkg::tar::ContextFs {
 public:
  explicit LocalContextFs(std::shared_ptr<util::FileSystem> fs) : fs_(std::move(fs)) {}
  Result<bool> Exists(const Context&, const std::string& path) override { return fs_->Exists(path); }
  Status MkdirAll(const Context&, const std::string& path, unsigned mode) override {
    return fs_->MkdirAll(path, static_cast<mode_t>(mode));
  }
  Result<std::string> ReadFile(const Context&, const std::string& path) override { return fs_->ReadFile(path); }
  Status WriteFile(const Context&, const std::string& path, const std::string& data, unsigned mode) override {
    return fs_->WriteFile(path, data, static_cast<mode_t>(mode));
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
  explicit RunnerContextFs(util::commander::Commander runner) : runner_(std::move(runner)) {}
  Result<bool> Exists(const Context& ctx, const std::string& path) override;
  Status MkdirAll(const Context& ctx, const std::string& path, unsigned mode) override;
  Result<std::string> ReadFile(const Context& ctx, const std::string& path) override;
  Status WriteFile(const Context& ctx, const std::string& path, const std::string& data, unsigned mode) override;

 private:
  util::commander::Commander runner_;
};

}  // namespace rigkit::system
