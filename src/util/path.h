// Lexical path helpers (no file system is consulted).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace rigkit::util {

// The shortest lexically equal path: repeated separators collapsed, "."
// dropped, "x/.." folded, ".." at the root dropped, no trailing separator;
// the empty path gives ".".
std::string CleanPath(std::string_view path);

// The parts joined with "/" and cleaned; empty parts are skipped.
std::string JoinPath(std::string_view a, std::string_view b);

// Everything but the last element, cleaned ("." for a bare name).
std::string DirName(std::string_view path);

// The last element after trailing separators are removed ("/" for the root,
// "." for the empty path).
std::string BaseName(std::string_view path);

inline bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The path cleaned, made absolute against the process's current working
// directory when relative; fails when the working directory is unknown.
[[nodiscard]] Result<std::string> AbsPath(std::string_view path);

// The path cleaned; kept when absolute, else joined to `base`. An empty
// path resolves to the cleaned base.
std::string ResolvePath(std::string_view base, std::string_view path);

// The lexical relative path from `base` to `path`, or `path` unchanged when
// none can be computed (one absolute, one relative) or it would begin with
// "../". A path equal to the base gives ".".
std::string RelativePath(std::string_view base, std::string_view path);

}  // namespace rigkit::util
