// The clients of the cloud stores behind the repository's buckets, and the
// lookups of their credentials that speak HTTP.
#pragma once

#include <atomic>
#include <string>

namespace rigkit::backup::stores {

// Installs the S3, Google Cloud Storage and Azure clients and the Google
// credentials lookup into the repository code.
void InstallStoreClients();

// The page size asked of the stores when listing; 0 leaves it to each
// store. Tests set it to see several pages over few keys.
void SetListPageSize(int size);
int ListPageSize();

// The value of an environment variable, empty when it is not set.
std::string EnvValue(const char* name);

// Off a cloud machine a metadata service is simply not there: give up soon.
inline constexpr long kMetadataConnectMs = 2000;

}  // namespace rigkit::backup::stores
