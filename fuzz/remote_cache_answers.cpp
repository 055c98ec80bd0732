// The readers of the two batched remote checks of the report program's
// cache over any answer: the first byte says whether the remote shell
// succeeded, the rest is what it printed. A directory is only ever trusted
// when stat showed the user's own directory, and every part read is
// trimmed and free of NUL bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "report/driver/collect_distributed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rigkit::report::driver::CacheDirAnswer;
  if (size == 0) return 0;
  const rigkit::Status result = data[0] & 1 ? rigkit::Ok() : rigkit::Fail(rigkit::Error("exit status 1"));
  std::string_view out = rigkit::fuzz::AsText(data + 1, size - 1);

  CacheDirAnswer a = rigkit::report::driver::ReadCacheDirAnswer(out, result, "1003");
  if (a.Stopped == CacheDirAnswer::Step::None) {
    rigkit::fuzz::Check(a.StatAnswer == "directory:1003", "a directory trusted without the user's own stat");
    rigkit::fuzz::Check(a.Failure.has_value(), "a trusted directory with a failure");
    if (a.Sum) rigkit::fuzz::Check(a.Sum->find_first_of(std::string_view(" \0", 2)) == std::string::npos,
                                   "a checksum with a blank or NUL");
  } else if (a.Failure) {
    rigkit::fuzz::Check(a.Stopped == CacheDirAnswer::Step::Stat, "a stopped check without its failure");
  }

  auto start = rigkit::report::driver::ReadRunDirAndUser(out, result);
  rigkit::fuzz::Check(!start.TmpDir.empty(), "an empty temporary directory");
  rigkit::fuzz::Check(start.TmpDir.find('\0') == std::string::npos, "a temporary directory with a NUL");
  if (start.RunDir) {
    rigkit::fuzz::Check(!start.RunDir->empty() && start.RunDir->find('\0') == std::string::npos, "a bad run directory");
  } else {
    rigkit::fuzz::Check(!start.Uid, "a user id without the run's directory");
  }
  if (start.Uid) rigkit::fuzz::Check(!start.Uid->empty() && start.Uid->find('\0') == std::string::npos, "a bad user id");
  return 0;
}
