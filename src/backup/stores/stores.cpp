/*
 * Hands the store openers and the Google credentials lookup to the repository code, and keeps the
 * page size and environment lookup shared by clients.
 */
#include "backup/stores/stores.h"

#include <cstdlib>

#include "backup/repository/backend.h"
#include "backup/stores/azure.h"
#include "backup/stores/gcs.h"
#include "backup/stores/s3.h"

namespace rigkit::backup::stores {
namespace {

// Atomic, so it may be set while another thread lists.
std::atomic<int> g_pageSize{0};

}  // namespace

void SetListPageSize(int size) { g_pageSize = size; }
int ListPageSize() { return g_pageSize; }

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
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
