// The numeric identity of a process user or a file's owner, the account
// behind it in the system's user database, and handing files to a user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace rigkit::util {

class File;
class FileSystem;

struct UserInfo {
  std::uint32_t UID = 0;  // JSON "uid"
  std::uint32_t GID = 0;  // JSON "gid"

  // "uid=%d(name) gid=%d(group)"; each name only when the database knows it.
  std::string String() const;

  bool operator==(const UserInfo&) const = default;
};

// An account of the system's user database.
struct User {
  std::string Username;
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;  // primary group
  std::string Name;       // the comment (GECOS) field
  std::string HomeDir;
  std::string Shell;
};

// The process's real user id and real group id.
UserInfo GetCurrentUserInfo();

// The account of info->UID. A null info fails with "Violated invariant:
// userinfo must not be nil"; an id the database does not know fails with
// "user: unknown userid %d".
[[nodiscard]] Result<User> UserInfoToUser(const UserInfo* info);

// The printable form of a possibly missing UserInfo ("<unknown user>").
std::string ToString(const UserInfo* info);

// The ids of every group the account belongs to (primary group first).
[[nodiscard]] Result<std::vector<std::uint32_t>> UserGroupIDs(const User& user);

// The name of a group, when the group database knows it.
std::optional<std::string> LookupGroupName(std::uint32_t gid);

// From now on, user and group names come from /etc/passwd and /etc/group
// alone. A statically linked program selects this: the system's name
// service loads modules at run time, which such a program cannot do safely.
void UseUserDatabaseFilesOnly();
bool UserDatabaseFilesOnly();

// Hands a file to `user`: on the operating system's file system, when
// user->UID differs from the process's real uid, the owner and group become
// user->UID and user->GID; otherwise nothing changes. A null user fails with
// "Violated invariant: user must not be nil".
[[nodiscard]] Status Chown(FileSystem& fs, const std::string& path, const UserInfo* user);
// The same for a file of `fs` that is open: its owner changes whatever its
// name leads to now.
[[nodiscard]] Status Chown(FileSystem& fs, File& file, const UserInfo* user);

template <class BasicJson>
void to_json(BasicJson& j, const UserInfo& u) {
  j = BasicJson{{"uid", u.UID}, {"gid", u.GID}};
}

template <class BasicJson>
void from_json(const BasicJson& j, UserInfo& u) {
  u.UID = j.at("uid").template get<std::uint32_t>();
  u.GID = j.at("gid").template get<std::uint32_t>();
}

}  // namespace rigkit::util
