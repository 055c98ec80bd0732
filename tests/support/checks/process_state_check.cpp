// Linked into every test program: the tests of a program share its
// process, so a test that leaves the file mode mask, the time zone or the
// disposition of a signal that ends a run changed makes the tests after it
// run under its state, and a shuffled run passes or fails by order. Each
// test fails that leaves one of them other than it found it, and the state
// is put back, so that the tests after it still start as they would alone.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ProcessStateAtStart {
  mode_t mask = 0;
  std::optional<std::string> tz;
  std::vector<std::pair<int, struct sigaction>> dispositions;
};

bool SameDisposition(const struct sigaction& a, const struct sigaction& b) {
  if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO)) return false;
  if (a.sa_flags & SA_SIGINFO) return a.sa_sigaction == b.sa_sigaction;
  return a.sa_handler == b.sa_handler;
}

class ProcessStateCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    start_ = ProcessStateAtStart{};
    start_.mask = ::umask(022);
    ::umask(start_.mask);
    if (const char* tz = std::getenv("TZ")) start_.tz = tz;
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) {
      struct sigaction now {};
      ::sigaction(sig, nullptr, &now);
      start_.dispositions.emplace_back(sig, now);
    }
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    const mode_t mask = ::umask(start_.mask);
    if (mask != start_.mask) {
      ADD_FAILURE() << "the test left the file mode mask at 0" << std::oct << mask << " (it was 0" << start_.mask
                    << ")";
    }
    const char* tz = std::getenv("TZ");
    if ((tz == nullptr) != !start_.tz || (tz != nullptr && *start_.tz != tz)) {
      ADD_FAILURE() << "the test left TZ " << (tz ? "\"" + std::string(tz) + "\"" : "unset") << " (it was "
                    << (start_.tz ? "\"" + *start_.tz + "\"" : "unset") << ")";
      if (start_.tz) {
        ::setenv("TZ", start_.tz->c_str(), 1);
      } else {
        ::unsetenv("TZ");
      }
      ::tzset();
    }
    for (const auto& [sig, was] : start_.dispositions) {
      // A subscription whose context has just ended gives its signals back
      // from the dispatcher's thread, a moment after the test's last line;
      // one still held after that wait outlives its test.
      struct sigaction now {};
      ::sigaction(sig, nullptr, &now);
      for (int i = 0; i < 1000 && !SameDisposition(now, was); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::sigaction(sig, nullptr, &now);
      }
      if (!SameDisposition(now, was)) {
        ADD_FAILURE() << "the test left the disposition of " << ::sigabbrev_np(sig) << " changed";
        ::sigaction(sig, &was, nullptr);
      }
    }
  }

 private:
  ProcessStateAtStart start_;
};

// Registered before main, so that it sees every test; GoogleTest owns it.
const bool kProcessStateCheckRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateCheck);
  return true;
}();

}  // namespace
