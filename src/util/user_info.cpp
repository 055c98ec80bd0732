/*
 * Looks up users and groups by number and changes the owner of files. A lookup takes one of two
 * routes, chosen by the filesOnly flag at the time of the call: scanFile reads /etc/passwd or
 * /etc/group record by record, or the C library asks the system's name service. The second route
 * goes through lookupWithBuffer for single records and getgrouplist for memberships. Both Chown
 * overloads ask handsOver first and reach the file system only when it says yes.
 */
#include "util/user_info.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/core.h>

#include "util/file_system.h"

namespace rigkit::util {
namespace {

// Read afresh by each lookup and never set back to false here; atomic, so threads may look up
// names while it is being set.
std::atomic<bool> filesOnly{false};

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Walks the records of /etc/passwd or /etc/group with the reentrant entry
// readers, which read the file itself and never load a module of the
// system's name service; `match` ends the walk by returning true.
template <class Rec, class Next, class Match>
bool scanFile(const char* path, Next next, Match match) {
  // The "e" mode closes the descriptor on exec, which keeps it out of child programs. A file that
  // cannot be opened counts as no match.
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "re"));
  if (!f) return false;
  std::vector<char> buf(16384);
  for (;;) {
    Rec rec{};
    Rec* got = nullptr;
    int rc = next(f.get(), &rec, buf.data(), buf.size(), &got);
    // The buffer doubles from 16384 up to 16777216 bytes; a record too large even then ends the
    // walk with false.
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || got == nullptr) return false;
    // The record's strings lie in buf and may be overwritten by the next read, so match must copy
    // what it keeps.
    if (match(*got)) return true;
  }
}

bool filePasswd(std::uint32_t uid, User& out) {
  return scanFile<passwd>(
      "/etc/passwd", [](FILE* f, passwd* r, char* b, std::size_t n, passwd** g) { return fgetpwent_r(f, r, b, n, g); },
      [&](const passwd& p) {
        if (p.pw_uid != uid) return false;
        // A std::string must not be built from a null pointer, so null text fields become empty.
        out = User{p.pw_name, p.pw_uid, p.pw_gid, p.pw_gecos ? p.pw_gecos : "", p.pw_dir ? p.pw_dir : "",
                   p.pw_shell ? p.pw_shell : ""};
        return true;
      });
}

// getpw*_r / getgr*_r need a caller buffer whose size the system only hints
// at; grow it while the call says ERANGE.
template <class Rec, class Fn>
int lookupWithBuffer(Fn call, Rec& rec, Rec*& found, std::vector<char>& buf) {
  // The hint is only a first size, so the one for users also serves group lookups; sysconf gives
  // -1 when it has none.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    // rec and buf belong to the caller because the strings behind found lie in buf and are read
    // after the return.
    int rc = call(&rec, buf.data(), buf.size(), &found);
    if (rc != ERANGE || buf.size() > (1u << 24)) return rc;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> lookupUserName(std::uint32_t uid) {
  if (filesOnly) {
    User u;
    if (!filePasswd(uid, u)) return std::nullopt;
    return u.Username;
  }
  passwd rec{};
  passwd* found = nullptr;
  std::vector<char> buf;
  int rc = lookupWithBuffer(
      [uid](passwd* r, char* b, std::size_t n, passwd** f) { return getpwuid_r(uid, r, b, n, f); }, rec, found, buf);
  // An unknown id and a failed lookup look the same to the caller, so String prints the number
  // alone for both.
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
  if (filesOnly) {
    User u;
    if (!filePasswd(info->UID, u)) return Fail(Errorf("user: unknown userid {}", info->UID));
    return u;
  }
  passwd rec{};
  passwd* found = nullptr;
  std::vector<char> buf;
  std::uint32_t uid = info->UID;
  int rc = lookupWithBuffer(
      [uid](passwd* r, char* b, std::size_t n, passwd** f) { return getpwuid_r(uid, r, b, n, f); }, rec, found, buf);
  // Some systems report an unknown id with one of these codes rather than 0, so they pass on to
  // the null check below.
  if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) {
    return Fail(Errorf("user: lookup userid {}: {}", uid, std::strerror(rc)));
  }
  if (found == nullptr) return Fail(Errorf("user: unknown userid {}", uid));
  return User{found->pw_name, found->pw_uid, found->pw_gid, found->pw_gecos ? found->pw_gecos : "",
              found->pw_dir ? found->pw_dir : "", found->pw_shell ? found->pw_shell : ""};
}

Result<std::vector<std::uint32_t>> UserGroupIDs(const User& user) {
  if (filesOnly) {
    std::vector<std::uint32_t> ids{user.GID};
    scanFile<group>(
        "/etc/group", [](FILE* f, group* r, char* b, std::size_t n, group** g) { return fgetgrent_r(f, r, b, n, g); },
        [&](const group& g) {
          for (char** m = g.gr_mem; m != nullptr && *m != nullptr; ++m) {
            // The primary group is already first in the list, and the break makes a name listed
            // twice in one record count once.
            if (user.Username == *m && g.gr_gid != user.GID) {
              ids.push_back(g.gr_gid);
              break;
            }
          }
          // Returning false keeps the walk going, as an account can be in several groups.
          return false;
        });
    return ids;
  }
  int n = 64;
  std::vector<gid_t> groups;
  for (int tries = 0; tries < 8; ++tries) {
    groups.resize(static_cast<std::size_t>(n));
    int count = n;
    if (getgrouplist(user.Username.c_str(), user.GID, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return std::vector<std::uint32_t>(groups.begin(), groups.end());
    }
    // If the call reports no larger count, the room doubles: 64, 128 and so on, up to 8192 on the
    // eighth try.
    n = count > n ? count : n * 2;
  }
  return Fail(Errorf("user: cannot list groups of {}", user.Username));
}

std::optional<std::string> LookupGroupName(std::uint32_t gid) {
  if (filesOnly) {
    std::optional<std::string> name;
    scanFile<group>(
        "/etc/group", [](FILE* f, group* r, char* b, std::size_t n, group** g) { return fgetgrent_r(f, r, b, n, g); },
        [&](const group& g) {
          if (g.gr_gid != gid) return false;
          name = g.gr_name;
          return true;
        });
    return name;
  }
  group rec{};
  group* found = nullptr;
  std::vector<char> buf;
  int rc = lookupWithBuffer(
      [gid](group* r, char* b, std::size_t n, group** f) { return getgrgid_r(gid, r, b, n, f); }, rec, found, buf);
  if (rc != 0 || found == nullptr) return std::nullopt;
  return std::string(found->gr_name);
}

void UseUserDatabaseFilesOnly() { filesOnly = true; }
bool UserDatabaseFilesOnly() { return filesOnly; }

namespace {

// Whether Chown changes anything: the null user is refused first.
Result<bool> handsOver(const FileSystem& fs, const UserInfo* user) {
  if (user == nullptr) return Fail(Error("Violated invariant: user must not be nil"));
  // The user id alone decides: a group that differs while the user is the same changes nothing.
  return fs.IsOperatingSystem() && user->UID != getuid();
}

}  // namespace

Status Chown(FileSystem& fs, const std::string& path, const UserInfo* user) {
  auto change = handsOver(fs, user);
  // The first test is for a failed check, the second for its answer; having nothing to change is a
  // success.
  if (!change) return Fail(change.error());
  if (!*change) return Ok();
  return fs.Chown(path, user->UID, user->GID);
}

Status Chown(FileSystem& fs, File& file, const UserInfo* user) {
  auto change = handsOver(fs, user);
  if (!change) return Fail(change.error());
  if (!*change) return Ok();
  return file.Chown(user->UID, user->GID);
}

}  // namespace rigkit::util
