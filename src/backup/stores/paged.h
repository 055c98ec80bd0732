// What the store clients share: listings fetched page by page, and object
// bodies streamed from the response.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backup/repository/bucket.h"
#include "backup/stores/xml_pages.h"
#include "util/http.h"

namespace rigkit::backup::stores {

// Fetches the page that starts at a position ("" for the first).
using PageFetcher = std::function<Result<ListPage>(const std::string& next)>;

// Entries page by page as they run out; the keys and common prefixes of a
// page come merged in key order. A continuation position that the store
// gives a second time ends the listing with an error naming `store`.
[[nodiscard]] std::unique_ptr<repository::ListIterator> PagedList(std::string store, PageFetcher fetch);

// The whole body of an answer of status 200; another status fails with
// `failure` of the response and its body.
using AnswerFailure = std::function<Error(util::HttpResponse& resp, std::string_view body)>;
[[nodiscard]] Result<std::string> OkBody(Result<std::unique_ptr<util::HttpResponse>> resp, const AnswerFailure& failure);

// An object's body streamed from its response, of the size the response's
// Content-Length gives (-1 without one). A Content-Length that is not a
// plain decimal number fails.
[[nodiscard]] Result<std::unique_ptr<repository::BlobReader>> ResponseReader(std::unique_ptr<util::HttpResponse> resp);

// A Content-Length value: decimal digits only, within a signed 64-bit count.
[[nodiscard]] Result<std::int64_t> ParseContentLength(std::string_view text);

}  // namespace rigkit::backup::stores
