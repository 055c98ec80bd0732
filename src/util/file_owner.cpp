/*
 * Finds the owner of a path in two steps: one stat yields the numeric ids, which are then looked
 * up as names; the first failure ends the work.
 */
#include "util/file_owner.h"

#include "util/file_system.h"
#include "util/user_info.h"

namespace rigkit::util {

Result<std::pair<std::int64_t, std::int64_t>> GetFileUIDGid(FileSystem& fs, const std::string& path) {
  auto st = fs.Stat(path);
  if (!st) return Fail(st.error());
  return std::pair<std::int64_t, std::int64_t>{st->uid, st->gid};
}

Result<std::pair<std::string, std::string>> GetFileOwner(FileSystem& fs, const std::string& path) {
  auto ids = GetFileUIDGid(fs, path);
  if (!ids) return Fail(ids.error());
  // The ids began as 32-bit fields of FileInfo, so narrowing them back loses nothing.
  UserInfo info{static_cast<std::uint32_t>(ids->first), static_cast<std::uint32_t>(ids->second)};
  auto user = UserInfoToUser(&info);
  if (!user) return Fail(user.error());
  auto group = LookupGroupName(info.GID);
  if (!group) return Fail(Errorf("group: unknown groupid {}", info.GID));
  return std::pair<std::string, std::string>{user->Username, *group};
}

}  // namespace rigkit::util
