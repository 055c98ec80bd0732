// The words a remote command made only of words every login shell reads
// back from single quotes goes as: a /bin/sh that keeps only the absolute
// entries of the host's PATH, then the command's own ShellQuote words.
// Written out here, not taken from the code, so that a test of exact remote
// command lines still sees what the login shell is handed.
#pragma once

#include <string>
#include <vector>

namespace rigkit::testing {

inline std::vector<std::string> PlainRemoteWords(const std::vector<std::string>& quoted) {
  std::vector<std::string> out = {
      "exec", "/bin/sh", "-c",
      "'o=$IFS; IFS=:; set -f; p=; for d in $PATH; do case $d in /*) p=$p${p:+:}$d;; esac; done; IFS=$o; set +f; "
      "PATH=${p:-/usr/sbin:/usr/bin:/sbin:/bin}; export PATH; exec \"$@\"'",
      "sh"};
  out.insert(out.end(), quoted.begin(), quoted.end());
  return out;
}

}  // namespace rigkit::testing
