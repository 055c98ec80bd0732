#include "util/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/file_system.h"

namespace rigkit::util {

bool IsDescriptorShortage(const Error& err) {
  const Errno* e = err.As<Errno>();
  return e != nullptr && (e->value == EMFILE || e->value == ENFILE);
}

Result<std::unique_ptr<File>> OpenRegularFile(FileSystem& fs, const std::string& path, LastLink link) {
  // O_NONBLOCK stays set on what is returned: it changes nothing for the
  // reads of a regular file, the only kind that gets past the check.
  auto f = fs.OpenFile(path, O_RDONLY | O_NONBLOCK | (link == LastLink::Refuse ? O_NOFOLLOW : 0), 0);
  if (!f) return Fail(f.error());
  auto info = (*f)->Stat();
  if (!info) {
    (void)(*f)->Close();
    return Fail(info.error());
  }
  if (!S_ISREG(info->mode)) {
    (void)(*f)->Close();
    return Fail(Errorf("open {}: not a regular file", path));
  }
  return f;
}

Result<std::string> ReadRegularFile(FileSystem& fs, const std::string& path, LastLink link) {
  auto f = OpenRegularFile(fs, path, link);
  if (!f) return Fail(f.error());
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = (*f)->Read(std::span<char>(buf, sizeof buf));
    if (!n) {
      (void)(*f)->Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (auto c = (*f)->Close(); !c) return Fail(c.error());
  return out;
}

}  // namespace rigkit::util
