#include "rigkit/config/versioned_io.h"

#include <fcntl.h>


#include "util/file_system.h"
#include "util/path.h"

namespace rigkit::config {

Result<util::hcl::Body> ParseVersionedBody(std::string_view text) {
  auto body = util::hcl::Parse(text);
  if (!body) return Fail(body.error());
  // Only version 1 exists: any stored number reads as it. The key is left
  // in the body; records do not know it and ignore it.
  return body;
}

Result<util::hcl::Body> ReadVersionedBody(util::FileSystem& fs, const std::string& path) {
  auto data = fs.ReadFile(path);
  if (!data) return Fail(Wrapf(data.error(), "could not read file {}", path));
  auto body = ParseVersionedBody(*data);
  if (!body) return Fail(Wrapf(body.error(), "could not parse file {}", path));
  return body;
}

Result<std::string> FormatVersioned(const util::hcl::Body& body) {
  auto text = util::hcl::Format(body);
  if (!text) return Fail(text.error());
  std::string out("version = 1\n\n");
  out.append(*text);
  if (out.back() != '\n') out += '\n';
  return out;
}

Status WriteFileAtomic(util::FileSystem& fs, const std::string& path, const std::string& text, mode_t mode,
                       const util::UserInfo* owner) {
  std::string dir = util::DirName(path);
  std::string prefix = util::BaseName(path);
  prefix.append(".tmp");
  auto tmp = fs.CreateTemp(dir, prefix);
  if (!tmp) return Fail(tmp.error());
  std::string tmpName = (*tmp)->Name();
  auto cleanup = [&](Error e) -> Status {
    (void)(*tmp)->Close();
    (void)fs.Remove(tmpName);
    return Fail(std::move(e));
  };
  if (auto st = (*tmp)->Write(text); !st) return cleanup(st.error());
  if (auto st = (*tmp)->Sync(); !st) return cleanup(st.error());
  if (auto st = (*tmp)->Close(); !st) return cleanup(st.error());
  // The mode is set before the rename so that the file never shows more
  // than its final permissions.
  if (auto st = fs.Chmod(tmpName, mode); !st) return cleanup(st.error());
  if (auto st = fs.Rename(tmpName, path); !st) return cleanup(st.error());
  if (owner != nullptr) return util::Chown(fs, path, owner);
  return Ok();
}

}  // namespace rigkit::config
