#include "util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <fmt/core.h>

#include "util/file_system.h"
#include "util/path.h"
#include "util/random_bytes.h"
#include "util/user_info.h"

namespace rigkit::util {

namespace {

constexpr std::size_t kTempRandomBytes = 8;
constexpr std::string_view kTempSuffix = ".tmp";

// Whether `name` is one TempPathBeside makes for the base name `base`.
bool isTempNameFor(std::string_view name, std::string_view base) {
  const std::size_t digits = 2 * kTempRandomBytes;
  if (name.size() != 1 + base.size() + 1 + digits + kTempSuffix.size()) return false;
  if (name[0] != '.' || name.substr(1, base.size()) != base || name[1 + base.size()] != '.') return false;
  if (!name.ends_with(kTempSuffix)) return false;
  return name.substr(2 + base.size(), digits).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Makes a completed rename durable. File systems that cannot flush a
// directory say EINVAL; the rename has then happened as well as it can.
Status SyncDir(FileSystem& fs, const std::string& dir) {
  auto d = fs.OpenFile(dir, O_RDONLY, 0);
  if (!d) return Fail(d.error());
  auto st = (*d)->Sync();
  (void)(*d)->Close();
  if (!st) {
    const Errno* e = st.error().As<Errno>();
    if (e != nullptr && e->value == EINVAL) return Ok();
    return st;
  }
  return Ok();
}

}  // namespace

Result<std::string> TempPathBeside(const std::string& path) {
  auto bytes = RandomBytes(kTempRandomBytes);
  if (!bytes) return Fail(bytes.error());
  std::string hex;
  for (unsigned char c : *bytes) hex += fmt::format("{:02x}", c);
  return JoinPath(DirName(path), fmt::format(".{}.{}{}", BaseName(path), hex, kTempSuffix));
}

Status RemoveStaleTemps(FileSystem& fs, const std::string& path) {
  const std::string dir = DirName(path);
  const std::string base = BaseName(path);
  auto entries = fs.ReadDir(dir);
  if (!entries) return Fail(entries.error());
  for (const FileInfo& e : *entries) {
    if (!e.IsRegular() || !isTempNameFor(e.name, base)) continue;
    // Never another user's file that happens to carry the name.
    if (e.uid != ::geteuid()) continue;
    if (auto st = fs.Remove(JoinPath(dir, e.name)); !st) return st;
  }
  return Ok();
}

Status AtomicWriteFile(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode,
                       const UserInfo* owner) {
  std::string dir = DirName(path);
  std::unique_ptr<File> file;
  for (int attempt = 0;; ++attempt) {
    auto name = TempPathBeside(path);
    if (!name) return Fail(name.error());
    auto created = fs.OpenFile(*name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (!Is(created.error(), ErrExist) || attempt >= 100) return Fail(created.error());
  }
  std::string tmp = file->Name();
  bool open = true;

  auto fail = [&](Error err) -> Status {
    if (open) (void)file->Close();
    (void)fs.Remove(tmp);
    return Fail(std::move(err));
  };

  if (auto st = file->Chmod(mode); !st) return fail(st.error());
  if (auto st = file->Write(data); !st) return fail(st.error());
  if (auto st = file->Sync(); !st) return fail(st.error());
  // The owner is set before the rename, so the file never appears under its
  // name with the wrong owner.
  if (owner != nullptr) {
    if (auto st = Chown(fs, *file, owner); !st) return fail(st.error());
  }
  open = false;
  if (auto st = file->Close(); !st) return fail(st.error());
  if (auto st = fs.Rename(tmp, path); !st) return fail(st.error());
  if (fs.IsOperatingSystem()) return SyncDir(fs, dir);
  return Ok();
}

}  // namespace rigkit::util
