// Reading files that must be regular ones from directories that others may
// write (a node's directories, a host's /proc): nothing planted there may
// hold the reader or lead it elsewhere.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"

namespace rigkit::util {

class File;
class FileSystem;

// Whether the error comes from the process running out of descriptors
// (EMFILE, ENFILE): that is the state of the run, not of one file, so a
// step that meets it fails as a whole instead of recording one file.
[[nodiscard]] bool IsDescriptorShortage(const Error& err);

// Whether a link at the last element of the path is followed: never in a
// directory that others write; the kernel's own links (/proc/mounts is one
// to self/mounts) and the host's own system files, which its admin owns
// and often keeps as links, are.
enum class LastLink { Refuse, Follow };

// Opens `path` for reading when it is a regular file. The open does not
// block (a FIFO planted there would hold it until a writer came), and by
// default does not follow a link at the last element; anything but a
// regular file fails with an error naming the path.
[[nodiscard]] Result<std::unique_ptr<File>> OpenRegularFile(FileSystem& fs, const std::string& path,
                                                            LastLink link = LastLink::Refuse);

// The whole content of the regular file at `path`, read to its end (files
// of /proc report no size).
[[nodiscard]] Result<std::string> ReadRegularFile(FileSystem& fs, const std::string& path,
                                                  LastLink link = LastLink::Refuse);

}  // namespace rigkit::util
