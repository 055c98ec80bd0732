/*
 * Opens libcurl at run time, fills a table with its functions and gives each caller of Curl that
 * one table. The two Apply functions take the table and set options on an easy handle, so Curl
 * must have succeeded first. Handles passed to ApplySharedConnections meet in one process-wide
 * share handle, whose data the mutexes here guard.
 */
#include "util/curl_api.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/shared_library.h"

namespace rigkit::util {
namespace {

Result<const CurlApi*> load() {
  constexpr const char* kLibrary = "libcurl.so.4";
  auto lib = OpenSharedLibrary(kLibrary);
  if (!lib) return Fail(lib.error());
  auto api = std::make_unique<CurlApi>();
// Expands to one look-up per listed name, such as curl_easy_init into api->easy_init; the first
// failure leaves load and frees the partly filled table.
#define RIGKIT_CURL_LOAD(name) \
  if (auto st = ResolveFunction(*lib, kLibrary, "curl_" #name, api->name); !st) return Fail(st.error());
  RIGKIT_CURL_FUNCTIONS(RIGKIT_CURL_LOAD)
#undef RIGKIT_CURL_LOAD
  api->global_init(CURL_GLOBAL_DEFAULT);
  return api.release();  // kept for the life of the process, like the library
}

// One mutex per kind of shared data, indexed by curl_lock_data, so a DNS look-up does not wait for
// TLS session access.
std::mutex g_shareLocks[CURL_LOCK_DATA_LAST];

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { g_shareLocks[data].lock(); }
void unlockShare(CURL*, curl_lock_data data, void*) { g_shareLocks[data].unlock(); }

CURLSH* makeShare(const CurlApi& api) {
  CURLSH* sh = api.share_init();
  if (sh == nullptr) return nullptr;
  api.share_setopt(sh, CURLSHOPT_LOCKFUNC, &lockShare);
  api.share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &unlockShare);
  api.share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  api.share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  api.share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return sh;
}

}  // namespace

void ApplySharedConnections(const CurlApi& api, CURL* easy) {
  static CURLSH* const share = makeShare(api);  // kept for the life of the process
  if (share != nullptr) api.easy_setopt(easy, CURLOPT_SHARE, share);
}

Result<const CurlApi*> Curl() {
  static const Result<const CurlApi*> loaded = load();
  return loaded;
}

void ApplyCertificateFile(const CurlApi& api, CURL* easy) {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file != nullptr && *file != '\0') api.easy_setopt(easy, CURLOPT_CAINFO, file);
}

}  // namespace rigkit::util
