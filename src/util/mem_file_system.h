// An in-memory file system (for tests, and for the unpacked report that
// `dravin-report check` reads): a tree of directories and files that
// starts with an empty root "/". Relative paths are taken from "/". Modes
// are stored as given (no umask) and never enforced; owners are recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "util/file_system.h"

namespace rigkit::util {

class MemFileSystem final : public FileSystem {
 public:
  MemFileSystem();

  Result<FileInfo> Stat(const std::string& path) override;
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t perm) override;
  Status Mkdir(const std::string& path, mode_t perm) override;
  Status MkdirAll(const std::string& path, mode_t perm) override;
  Status Remove(const std::string& path) override;
  Status RemoveAll(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Chmod(const std::string& path, mode_t perm) override;
  Status Chown(const std::string& path, std::uint32_t uid, std::uint32_t gid) override;
  Result<std::vector<FileInfo>> ReadDir(const std::string& path) override;

  struct Node;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rigkit::util
