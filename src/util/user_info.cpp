#include "util/user_info.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "util/file_system.h"

namespace rigkit::util {
namespace {

// getpw*_r / getgr*_r need a caller buffer whose size the system only hints
// at; grow it while the call says ERANGE.
template <class Rec, class Fn>
int lookupWithBuffer(Fn call, Rec& rec, Rec*& found, std::vector<char>& buf) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    int rc = call(&rec, buf.data(), buf.size(), &found);
    if (rc != ERANGE || buf.size() > (1u << 24)) return rc;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> lookupUserName(std::uint32_t uid) {
  passwd rec{};
  passwd* found = nullptr;
  std::vector<char> buf;
  int rc = lookupWithBuffer(
      [uid](passwd* r, char* b, std::size_t n, passwd** f) { return getpwuid_r(uid, r, b, n, f); }, rec, found, buf);
  if (rc != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace

std::string UserInfo::String() const {
  std::string out = fmt::format("uid={}", UID);
  if (auto name = lookupUserName(UID)) out += fmt::format("({})", *name);
  out += fmt::format(" gid={}", GID);
  if (auto group = LookupGroupName(GID)) out += fmt::format("({})", *group);
  return out;
}

std::string ToString(const UserInfo* info) { return info ? info->String() : "<unknown user>"; }

UserInfo GetCurrentUserInfo() { return UserInfo{static_cast<std::uint32_t>(getuid()), static_cast<std::uint32_t>(getgid())}; }

Result<User> UserInfoToUser(const UserInfo* info) {
  if (info == nullptr) return Fail(Error("Violated invariant: userinfo must not be nil"));
  passwd rec{};
  passwd* found = nullptr;
  std::vector<char> buf;
  std::uint32_t uid = info->UID;
  int rc = lookupWithBuffer(
      [uid](passwd* r, char* b, std::size_t n, passwd** f) { return getpwuid_r(uid, r, b, n, f); }, rec, found, buf);
  if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) {
    return Fail(Errorf("user: lookup userid {}: {}", uid, std::strerror(rc)));
  }
  if (found == nullptr) return Fail(Errorf("user: unknown userid {}", uid));
  return User{found->pw_name, found->pw_uid, found->pw_gid, found->pw_gecos ? found->pw_gecos : "",
              found->pw_dir ? found->pw_dir : "", found->pw_shell ? found->pw_shell : ""};
}

Result<std::vector<std::uint32_t>> UserGroupIDs(const User& user) {
  int n = 64;
  std::vector<gid_t> groups;
  for (int tries = 0; tries < 8; ++tries) {
    groups.resize(static_cast<std::size_t>(n));
    int count = n;
    if (getgrouplist(user.Username.c_str(), user.GID, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return std::vector<std::uint32_t>(groups.begin(), groups.end());
    }
    n = count > n ? count : n * 2;
  }
  return Fail(Errorf("user: cannot list groups of {}", user.Username));
}

std::optional<std::string> LookupGroupName(std::uint32_t gid) {
  group rec{};
  group* found = nullptr;
  std::vector<char> buf;
  int rc = lookupWithBuffer(
      [gid](group* r, char* b, std::size_t n, group** f) { return getgrgid_r(gid, r, b, n, f); }, rec, found, buf);
  if (rc != 0 || found == nullptr) return std::nullopt;
  return std::string(found->gr_name);
}

Status Chown(FileSystem& fs, const std::string& path, const UserInfo* user) {
  if (user == nullptr) return Fail(Error("Violated invariant: user must not be nil"));
  if (!fs.IsOperatingSystem() || user->UID == getuid()) return Ok();
  return fs.Chown(path, user->UID, user->GID);
}

}  // namespace rigkit::util
