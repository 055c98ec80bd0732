// The Google Cloud Storage client (JSON API) behind a repository's bucket.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup/repository/backend.h"
#include "backup/repository/bucket.h"
#include "backup/stores/xml_pages.h"
#include "util/context.h"

namespace rigkit::backup::stores {

// Looks the credentials up again with the cloud-platform scope and opens
// the bucket with their tokens. The key prefix is not applied here.
[[nodiscard]] Result<std::unique_ptr<repository::Bucket>> OpenGCSBucket(const Context& ctx,
                                                                        const repository::BackendGS& backend);

// The application-default lookup as the repository code wants it: the
// document the credentials came from, or none.
[[nodiscard]] Result<std::optional<std::string>> GoogleDefaultDocument(const Context& ctx, std::string_view scope);

// One page of an objects listing (items, prefixes, nextPageToken).
[[nodiscard]] Result<ListPage> ParseGCSListPage(std::string_view json);

}  // namespace rigkit::backup::stores
