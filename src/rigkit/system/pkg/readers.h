// Readers of server package files: the RPM header, the control file of a
// Debian package and the top-level directory of a tar.gz archive. Each
// reads from the start of the file only as far as it needs, and takes
// package files as untrusted: a truncated or corrupt file is an error, and
// no buffer is sized by a field of the file beyond what was really read.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::system::pkg {

// Reads up to buf.size() bytes from the source; 0 at its end.
using ReadFunc = std::function<Result<std::size_t>(std::span<char> buf)>;

// A ReadFunc over bytes in memory.
ReadFunc MemoryReader(std::string_view bytes);

// What identifies a package.
struct PackageNameVersion {
  std::string Name;
  std::string Version;
};

// The NAME and VERSION of an RPM package (lead, signature, header).
[[nodiscard]] Result<PackageNameVersion> ReadRpmHeader(const ReadFunc& read);

// The Package and Version fields of a Debian binary package's control file,
// the version as written (with epoch and revision).
[[nodiscard]] Result<PackageNameVersion> ReadDebControl(const ReadFunc& read);

// The fields Package and Version of a control file's text.
[[nodiscard]] Result<PackageNameVersion> ParseDebControlText(std::string_view text);

// The upstream part of a Debian version: without "epoch:" and "-revision".
std::string DebianUpstreamVersion(std::string_view version);

// The first directory entry of a tar.gz archive whose name holds exactly one
// "/", without its trailing "/".
[[nodiscard]] Result<std::string> TarTopLevel(const ReadFunc& read);

}  // namespace rigkit::system::pkg
