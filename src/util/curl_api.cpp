#include "util/curl_api.h"

#include <cstdlib>
#include <memory>

#include "util/shared_library.h"

namespace rigkit::util {
namespace {

Result<const CurlApi*> load() {
  constexpr const char* kLibrary = "libcurl.so.4";
  auto lib = OpenSharedLibrary(kLibrary);
  if (!lib) return Fail(lib.error());
  auto api = std::make_unique<CurlApi>();
#define RIGKIT_CURL_LOAD(name) \
  if (auto st = ResolveFunction(*lib, kLibrary, "curl_" #name, api->name); !st) return Fail(st.error());
  RIGKIT_CURL_FUNCTIONS(RIGKIT_CURL_LOAD)
#undef RIGKIT_CURL_LOAD
  api->global_init(CURL_GLOBAL_DEFAULT);
  return api.release();  // kept for the life of the process, like the library
}

}  // namespace

Result<const CurlApi*> Curl() {
  static const Result<const CurlApi*> loaded = load();
  return loaded;
}

void ApplyCertificateFile(const CurlApi& api, CURL* easy) {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file != nullptr && *file != '\0') api.easy_setopt(easy, CURLOPT_CAINFO, file);
}

}  // namespace rigkit::util
