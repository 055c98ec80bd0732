#include "support/sudo_users.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "support/ssh_hosts.h"

namespace rigkit::testing {

namespace {

constexpr const char* kPassword = "rigkit-Test-pw1";
constexpr const char* kSudoers = "/etc/sudoers.d/rigkit-test";
constexpr const char* kSudoersRetries = "/etc/sudoers.d/rigkit-test-retries";

Result<SudoUser> EnsureUser(const std::string& name) {
  if (getpwnam(name.c_str()) == nullptr) {
    auto made = RunLocal("useradd", {"--create-home", "--home-dir", "/var/lib/" + name, "--shell", "/bin/sh",
                                     "--user-group", name});
    if (!made && getpwnam(name.c_str()) == nullptr) return Fail(Wrap(made.error(), "cannot create test user " + name));
  }
  const passwd* p = getpwnam(name.c_str());
  if (!p) return Fail(Errorf("test user {} vanished", name));
  // sshd refuses a locked account; sudo needs the password. Setting it is
  // slow, so a marker in the (root-owned) home records that it was done.
  std::string marker = fmt::format("{}/.rigkit-test-password", p->pw_dir);
  if (access(marker.c_str(), F_OK) != 0) {
    auto pw = RunLocal("chpasswd", {}, fmt::format("{}:{}\n", name, kPassword));
    if (!pw) return Fail(Wrap(pw.error(), "cannot set the password of " + name));
    std::ofstream(marker) << "set\n";
  }
  p = getpwnam(name.c_str());
  return SudoUser{name, p->pw_uid, p->pw_gid, p->pw_dir};
}

// Writes the sudoers drop-in `path` when it does not hold `rules`, checked
// by visudo and put in place by a rename.
Status EnsureRules(const std::string& path, const std::string& rules) {
  std::ifstream current(path);
  std::stringstream ss;
  ss << current.rdbuf();
  if (ss.str() == rules) return {};
  std::string tmp = fmt::format("{}.tmp{}", path, getpid());
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << rules;
  }
  chmod(tmp.c_str(), 0440);
  if (auto ok = RunLocal("visudo", {"-c", "-q", "-f", tmp}); !ok) {
    unlink(tmp.c_str());
    return Fail(Wrap(ok.error(), "sudo rejects the test rules"));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return Fail(Errorf("cannot write {}", path));
  }
  return {};
}

}  // namespace

Result<SudoUsers> EnsureSudoUsers() {
  if (geteuid() != 0) return Fail(Error("sudo test users need root"));
  if (access("/usr/bin/sudo", X_OK) != 0) return Fail(Error("sudo not found: install sudo"));
  if (access("/usr/sbin/useradd", X_OK) != 0) return Fail(Error("useradd not found: install passwd"));
  int lock = open("/run/rigkit-test-users.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) flock(lock, LOCK_EX);
  SudoUsers users;
  users.password = kPassword;
  auto finish = [&](Result<SudoUsers> r) {
    if (lock >= 0) close(lock);
    return r;
  };
  auto a = EnsureUser("rigkit-sudo-pw");
  if (!a) return finish(Fail(a.error()));
  auto b = EnsureUser("rigkit-sudo-nopw");
  if (!b) return finish(Fail(b.error()));
  auto c = EnsureUser("rigkit-login");
  if (!c) return finish(Fail(c.error()));
  auto d = EnsureUser("rigkit-sudo-tries");
  if (!d) return finish(Fail(d.error()));
  users.with_password = *a;
  users.with_password_retries = *d;
  users.without_password = *b;
  users.login = *c;

  // One refused password ends sudo at once for the first user.
  std::string rules = fmt::format(
      "# Test users of rigkit's privilege tests.\n"
      "Defaults:{0} !lecture, passwd_tries=1\n"
      "Defaults:{1} !lecture\n"
      "{0} ALL=(ALL:ALL) ALL\n"
      "{1} ALL=(ALL:ALL) NOPASSWD: ALL\n",
      a->name, b->name);
  if (auto st = EnsureRules(kSudoers, rules); !st) return finish(Fail(st.error()));
  // sudo asks again after a wrong password, as it does by default. A file of
  // its own, so that runs that know only the rules above leave it alone.
  std::string retries = fmt::format(
      "# Test user of rigkit's privilege tests whose sudo asks again.\n"
      "Defaults:{0} !lecture, passwd_tries=3\n"
      "{0} ALL=(ALL:ALL) ALL\n",
      d->name);
  if (auto st = EnsureRules(kSudoersRetries, retries); !st) return finish(Fail(st.error()));
  return finish(users);
}

Status EnsureGroup(const std::string& name) {
  if (geteuid() != 0) return Fail(Error("making a test group needs root"));
  if (access("/usr/sbin/groupadd", X_OK) != 0) return Fail(Error("groupadd not found: install passwd"));
  int lock = open("/run/rigkit-test-users.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) flock(lock, LOCK_EX);
  Status st = Ok();
  if (!RunLocal("getent", {"group", name})) {
    if (auto made = RunLocal("groupadd", {name}); !made) st = Fail(made.error());
  }
  if (lock >= 0) close(lock);
  return st;
}

}  // namespace rigkit::testing
