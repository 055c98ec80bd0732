#include "util/atomic_file.h"

#include <fcntl.h>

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
