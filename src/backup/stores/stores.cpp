#include "backup/stores/stores.h"

#include <cstdlib>

#include <fmt/core.h>

#include "backup/repository/backend.h"
#include "backup/repository/bucket.h"
#include "backup/stores/azure.h"
#include "backup/stores/gcs.h"
#include "backup/stores/s3.h"

namespace rigkit::backup::stores {
namespace {

std::atomic<int> g_pageSize{0};

}  // namespace

void SetListPageSize(int size) { g_pageSize = size; }
int ListPageSize() { return g_pageSize; }

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

Status CheckPathKey(std::string_view key) {
  for (std::string_view rest = key;;) {
    const auto slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    if (elem == "." || elem == "..") {
      return Fail(repository::BucketError(repository::BucketErrorKind::InvalidKey,
                                          fmt::format("invalid key {:?}", std::string(key))));
    }
    if (slash == std::string_view::npos) return Ok();
    rest.remove_prefix(slash + 1);
  }
}

void InstallStoreClients() {
  repository::StoreClients c;
  c.OpenS3 = OpenS3Bucket;
  c.OpenAzure = OpenAzureBucket;
  c.OpenGS = OpenGCSBucket;
  c.GoogleDefaultCredentials = GoogleDefaultDocument;
  repository::InstallStoreClients(std::move(c));
}

}  // namespace rigkit::backup::stores
