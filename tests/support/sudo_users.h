// Unprivileged test users with sudo rules in a drop-in file, for tests of
// privilege raising. Made idempotently (safe from parallel test processes);
// left in place between runs.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace rigkit::testing {

struct SudoUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

struct SudoUsers {
  // May run anything as root after giving `password`; sudo gives up after
  // one wrong password.
  SudoUser with_password;
  // The same with sudo's usual three tries, so that a wrong password makes
  // sudo ask again.
  SudoUser with_password_retries;
  // May run anything as root without a password.
  SudoUser without_password;
  // Has no sudo rule at all; the default login user of the SSH test hosts.
  SudoUser login;
  // The login and sudo password of every test user (test-only secret).
  std::string password;
};

// Creates the users, their passwords and /etc/sudoers.d/rigkit-test when
// missing or different. Needs root, sudo and useradd; fails naming what is
// missing.
[[nodiscard]] Result<SudoUsers> EnsureSudoUsers();

// Creates the group on the machine when missing (the server's group
// "dravin", to which an install adds the installing user). Left in place.
[[nodiscard]] Status EnsureGroup(const std::string& name);

}  // namespace rigkit::testing
