#include "support/process_state.h"

#include <cstdlib>
#include <ctime>

namespace rigkit::testing {

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  if (const char* old = std::getenv("TZ")) saved_ = old;
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (saved_) {
    ::setenv("TZ", saved_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

ScopedSignalDisposition::ScopedSignalDisposition(int sig) : sig_(sig) { ::sigaction(sig_, nullptr, &saved_); }

ScopedSignalDisposition::~ScopedSignalDisposition() { ::sigaction(sig_, &saved_, nullptr); }

bool ScopedSignalDisposition::Changed() const {
  struct sigaction now {};
  ::sigaction(sig_, nullptr, &now);
  // A handler installed with SA_SIGINFO lives in the other member of the
  // union; the flag tells which one to compare.
  if ((now.sa_flags & SA_SIGINFO) != (saved_.sa_flags & SA_SIGINFO)) return true;
  if (now.sa_flags & SA_SIGINFO) return now.sa_sigaction != saved_.sa_sigaction;
  return now.sa_handler != saved_.sa_handler;
}

}  // namespace rigkit::testing
