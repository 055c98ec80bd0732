// Reading and writing the suite's own versioned HCL files on the management
// host: "version = N", a blank line, then the record's HCL body. A file is
// replaced through a temporary file in the same directory and a rename.
#pragma once

#include <string>
#include <sys/types.h>

#include "util/error.h"
#include "util/hcl/hcl.h"
#include "util/user_info.h"

namespace rigkit::util {
class FileSystem;
}

namespace rigkit::config {

// Reads a version-1 record from `path`. A missing or non-positive version,
// or one above 1, reads as 1.
[[nodiscard]] Result<util::hcl::Body> ReadVersionedBody(util::FileSystem& fs, const std::string& path);
[[nodiscard]] Result<util::hcl::Body> ParseVersionedBody(std::string_view text);

// The file text for a version-1 record body.
[[nodiscard]] Result<std::string> FormatVersioned(const util::hcl::Body& body);

// Replaces `path` atomically with `text`, mode `mode` on every rewrite, then
// hands it to `owner`.
[[nodiscard]] Status WriteFileAtomic(util::FileSystem& fs, const std::string& path, const std::string& text,
                                     mode_t mode, const util::UserInfo* owner);

template <class R>
[[nodiscard]] Result<R> LoadVersioned(util::FileSystem& fs, const std::string& path) {
  auto body = ReadVersionedBody(fs, path);
  if (!body) return Fail(body.error());
  R r{};
  if (auto st = util::hcl::Decode(*body, r); !st) return Fail(st.error());
  return r;
}

template <class R>
[[nodiscard]] Status SaveVersioned(util::FileSystem& fs, const std::string& path, const R& r, mode_t mode,
                                   const util::UserInfo* owner) {
  auto text = FormatVersioned(util::hcl::Encode(r));
  if (!text) return Fail(text.error());
  return WriteFileAtomic(fs, path, *text, mode, owner);
}

}  // namespace rigkit::config
