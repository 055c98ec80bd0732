/*
 * Lists processes by walking the numeric entries of /proc and reading each one's cmdline file; an
 * entry that cannot be opened or read is skipped, and without /proc the list is empty.
 */
#include "support/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace rigkit::testing {

std::vector<ProcessLine> ProcessLines() {
  std::vector<ProcessLine> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open(("/proc/" + name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string line;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0) continue;
    // Each word ends with a NUL; the last one's becomes no blank.
    if (!line.empty() && line.back() == '\0') line.pop_back();
    // The words "sh", "-c" and "ls", each ended by a NUL, become "sh -c ls"; blanks inside a word
    // look the same as those between words.
    std::replace(line.begin(), line.end(), '\0', ' ');
    out.push_back({name, std::move(line)});
  }
  ::closedir(d);
  return out;
}

}  // namespace rigkit::testing
