#include "support/lock_holder.h"

#include <sys/wait.h>
#include <unistd.h>

#include "util/context.h"
#include "util/file_lock.h"

namespace rigkit::testing {

LockHolder::LockHolder(const std::string& path) {
  int ready[2], release[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(release) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    util::FileLock held(path);
    char ok = held.AcquireWrite(Context::Background()) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  char ok = 'n';
  if (pid_ > 0 && ::read(ready[0], &ok, 1) == 1) holding_ = ok == 'y';
  ::close(ready[0]);
}

LockHolder::~LockHolder() {
  if (release_ >= 0) ::close(release_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

}  // namespace rigkit::testing
