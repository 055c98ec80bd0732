// Scoped guards for the process-wide state a test may change (file mode
// mask, time zone, signal dispositions): the tests of a directory share one
// process, so what one test leaves changed, the next one runs under.
// Each guard puts back what it found when it goes out of scope, which an
// ASSERT that returns early does not skip.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <optional>
#include <string>

namespace rigkit::testing {

// Sets the file mode creation mask for its lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// Sets TZ (and the C library's idea of the local zone) for its lifetime.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Keeps a signal's disposition as it was when made, and puts it back at
// the end of its scope whatever the test set in between.
class ScopedSignalDisposition {
 public:
  explicit ScopedSignalDisposition(int sig);
  ~ScopedSignalDisposition();
  ScopedSignalDisposition(const ScopedSignalDisposition&) = delete;
  ScopedSignalDisposition& operator=(const ScopedSignalDisposition&) = delete;

  int Signal() const { return sig_; }
  // Whether the disposition now differs from the one kept.
  bool Changed() const;

 private:
  int sig_;
  struct sigaction saved_ {};
};

}  // namespace rigkit::testing
