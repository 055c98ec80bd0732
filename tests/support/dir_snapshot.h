// What a directory tree held at one moment, to put it back later: a lab
// made once for a suite of tests returns to how it was made before each
// test, as if each test had a lab of its own.
//
//   auto snap = DirSnapshot::Take(home);   // right after the lab is made
//   ...                                    // a test changes files under home
//   ASSERT_TRUE(snap->Restore());          // before the next test
//
// Restore keeps every directory and regular file that was there in place
// (same inode; a file's content is rewritten in place when it differs), so
// what a running process holds open or has bound elsewhere (an sshd's log,
// a view's directories bound into a mount namespace) stays the same file.
// What is new is removed, what went is made again, and modes and owners are
// put back. Sockets, pipes and devices are not kept: Restore removes them.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "util/error.h"

namespace rigkit::testing {

class DirSnapshot {
 public:
  [[nodiscard]] static Result<DirSnapshot> Take(const std::string& root);
  [[nodiscard]] Status Restore() const;
  const std::string& Root() const { return root_; }

 private:
  struct Entry {
    enum class Kind { kDir, kFile, kLink } kind = Kind::kFile;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string data;  // a file's content, a link's target
  };
  std::string root_;
  // By path relative to the root ("" is the root itself); a parent sorts
  // before what it holds.
  std::map<std::string, Entry> entries_;
};

}  // namespace rigkit::testing
