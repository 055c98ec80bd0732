#include "util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "util/file_system.h"
#include "util/path.h"
#include "util/user_info.h"

namespace rigkit::util {

namespace {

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

Status RemoveStaleTemps(FileSystem& fs, const std::string& path) {
  const std::string dir = DirName(path);
  const std::string base = BaseName(path);
  auto entries = fs.ReadDir(dir);
  if (!entries) return Fail(entries.error());
  for (const FileInfo& e : *entries) {
    if (!e.IsRegular() || e.name.size() <= base.size() || !e.name.starts_with(base)) continue;
    const std::string_view suffix = std::string_view(e.name).substr(base.size());
    if (suffix.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // Never another user's file that happens to carry the name.
    if (e.uid != ::geteuid()) continue;
    if (auto st = fs.Remove(JoinPath(dir, e.name)); !st) return st;
  }
  return Ok();
}

Status AtomicWriteFile(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode,
                       const UserInfo* owner) {
  std::string dir = DirName(path);
  auto created = fs.CreateTemp(dir, BaseName(path));
  if (!created) return Fail(created.error());
  std::unique_ptr<File> file = std::move(*created);
  std::string tmp = file->Name();
  bool open = true;

  auto fail = [&](Error err) -> Status {
    if (open) (void)file->Close();
    (void)fs.Remove(tmp);
    return Fail(std::move(err));
  };

  if (auto st = fs.Chmod(tmp, mode); !st) return fail(st.error());
  if (auto st = file->Write(data); !st) return fail(st.error());
  if (auto st = file->Sync(); !st) return fail(st.error());
  // The owner is set before the rename, so the file never appears under its
  // name with the wrong owner.
  if (owner != nullptr) {
    if (auto st = Chown(fs, tmp, owner); !st) return fail(st.error());
  }
  open = false;
  if (auto st = file->Close(); !st) return fail(st.error());
  if (auto st = fs.Rename(tmp, path); !st) return fail(st.error());
  if (fs.IsOperatingSystem()) return SyncDir(fs, dir);
  return Ok();
}

}  // namespace rigkit::util
