// What a collect step hands back: a JSON value and a list of files, with
// the ways collectors add files to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/file_system.h"
#include "util/regular_file.h"

namespace rigkit::report::schema {

// One file of a collector's output. JSON: "path", "sourcePath" and "err",
// the last two left out when empty; the body is not part of it.
struct FileInfo {
  std::string Path;        // inside the collector's directory, "/"-separated
  std::string SourcePath;  // where it was read on the host
  std::string Err;         // why its contents were not taken
  // The contents (read, seek and read-at), or null. An open file is read
  // only when the archive is written.
  std::shared_ptr<util::File> Body;
};

void to_json(nlohmann::json& j, const FileInfo& f);
void to_json(nlohmann::ordered_json& j, const FileInfo& f);
// Reads "path", "sourcePath" and "err"; other keys are ignored.
void from_json(const nlohmann::json& j, FileInfo& f);

// An in-memory body named `name`.
std::shared_ptr<util::File> NewBytesBody(std::string name, std::string data);

class CollectorOutput {
 public:
  // Any JSON value, or none.
  std::optional<nlohmann::ordered_json> Data;
  // In the order they were added.
  std::vector<FileInfo> Files;

  // Appends one file; a body and an error may both be given.
  void AddReaderWithSource(std::string sourcePath, std::string path, std::shared_ptr<util::File> body,
                           const Error* err);
  void AddReader(std::string path, std::shared_ptr<util::File> body, const Error* err);
  // Opens the file now and keeps it open as the body; an open failure is
  // the entry's error. Running out of descriptors (EMFILE, ENFILE) adds
  // nothing and is returned instead: every later file would fail alike, so
  // the collector fails rather than hand back a report with holes in it.
  // Only a regular file is taken, opened without blocking; anything else
  // is the entry's error. A link at the last element is refused unless
  // `link` says to follow it: only for the host's own system files, which
  // the host's admin owns, never for files in directories others write.
  Status AddFile(util::FileSystem& fs, const std::string& sourcePath, std::string path,
                 util::LastLink link = util::LastLink::Refuse);
  // Reads the whole file now into memory (kernel pseudo-files and other
  // contents that must be taken at once); only a regular file is read,
  // without blocking, a link at the last element followed (the kernel's
  // own, such as /proc/mounts), and a shortage of descriptors is returned
  // as AddFile does.
  [[nodiscard]] Status AddFileReadOnce(util::FileSystem& fs, const std::string& sourcePath, std::string path);
  // Adds every entry below `sourcePath` that is not a directory, in lexical
  // order, at `destPath` joined with its relative path. The walk's first
  // failure ends it and is returned; files added before it stay. Each file
  // is added as AddFile does, with `link`.
  [[nodiscard]] Status AddAllFilesRecursive(util::FileSystem& fs, const std::string& sourcePath,
                                            const std::string& destPath,
                                            util::LastLink link = util::LastLink::Refuse);
};

}  // namespace rigkit::report::schema
